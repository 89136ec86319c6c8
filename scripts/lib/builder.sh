# The builder of a Debian release: a Debian root of the release for amd64,
# a cached root of testkit/debroot.py (made once, made anew when Debian's
# archive changes the release), with the release's compilers, CMake and
# dpkg's tools, the -dev packages of what OpenCV and the programs link
# (scripts/deps.sh build lean, whose names every release here has, Debian's
# own OpenCV among them), the cross compilers of both ARM architectures, and
# qemu-user for running the cross builds' checks.
# Sourced after scripts/lib/common.sh, from the top of the source tree.

make_builder() { # RELEASE: sets builder to the release's root, made if missing or outdated
	tools=$(echo $(scripts/deps.sh --list build lean) file crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user-static |
		tr " " "\n" | sort -u | tr "\n" " ")
	builder=$(python3 -m testkit.debroot root "$1" amd64 $tools)
}

# What runs inside the builder sees the directories in shared (the source
# tree, a sysroot, an OpenCV cache) at the same paths as here (bind mounts that
# end with the command), so a build tree's paths hold outside it too.
in_builder() { # COMMAND...: runs it in the builder, in the source tree top
	python3 -m testkit.debroot enter "$builder" "$top" "$shared" "$@"
}
