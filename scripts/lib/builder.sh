# The builder of a Debian release: a Debian root of the release for amd64,
# made once with mmdebstrap and kept in the cache, with the release's
# compilers, CMake and dpkg's tools, the -dev packages of what OpenCV and the
# programs link (scripts/deps.sh build lean, whose names every release here
# has, Debian's own OpenCV among them), the cross compilers of both ARM
# architectures, and qemu-user for running the cross builds' checks.
# Sourced after scripts/lib/common.sh, from the top of the source tree.

make_builder() { # RELEASE: sets builder to the release's root, made if missing or stale
	builder=$cache/builder-$1
	tools=$(echo $(scripts/deps.sh --list build lean) file crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user-static |
		tr " " "\n" | sort -u | tr "\n" " ")
	wanted="$1 amd64: $tools"
	mkdir -p "$cache"
	builder_complete || (
		# One maker at a time; another may have made it meanwhile.
		flock 8
		builder_complete && exit
		echo "builder: making the $1 builder in $builder" >&2
		rm -rf "$builder" "$builder.partial"
		mmdebstrap --quiet --variant=apt --architectures=amd64 --aptopt='APT::Install-Recommends "false"' \
			--include="$(echo $tools | tr ' ' ,)" "$1" "$builder.partial" >&2
		echo "$wanted" >"$builder.partial/.builder-complete"
		mv "$builder.partial" "$builder"
	) 8>"$builder.making"
	cp /etc/resolv.conf "$builder/etc/resolv.conf"
}

builder_complete() {
	[ -f "$builder/.builder-complete" ] && [ "$(cat "$builder/.builder-complete")" = "$wanted" ]
}

# What runs inside the builder sees the directories in shared (the source
# tree, a sysroot, an OpenCV cache) at the same paths as here (bind mounts that
# end with the command), so a build tree's paths hold outside it too.
in_builder() { # COMMAND...: runs it in the builder, in the source tree top
	unshare --mount --propagation private -- sh -eu -c '
		root=$1 shared=$2 top=$3
		shift 3
		for dir in $shared; do
			mkdir -p "$root$dir"
			mount --bind "$dir" "$root$dir"
		done
		mount --rbind /dev "$root/dev"
		mount -t proc proc "$root/proc"
		exec chroot "$root" /usr/bin/env -C "$top" "$@"' \
		sh "$builder" "$shared" "$top" "$@"
}
