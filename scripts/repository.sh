#!/bin/sh
# Makes (or brings up to date) a signed apt repository of the packages that
# scripts/package.sh builds, with a suite per Debian release named by its
# codename (bookworm, trixie), every architecture in each, and each package's
# debug-symbol companion (refmatch-grabshot-dbgsym) beside it.
# Usage: REPOSITORY_KEY=KEY scripts/repository.sh DIR [PACKAGE.deb...]
#   KEY: the signing key, as gpg names it (fingerprint, key ID or user ID), with
#        its secret part in gpg's keyring (GNUPGHOME, or ~/.gnupg);
#   DIR: the repository's folder: DIR/public is what to publish (dists/, pool/
#        and the public keyring refmatch-grabshot.gpg), DIR/conf and DIR/db
#        are reprepro's own;
#   PACKAGE.deb: the packages (without any, those of build/package-*/); each
#        goes into the suite of the release its version names (1.0.1~deb12:
#        bookworm), with its -dbgsym.ddeb from beside it, and replaces the
#        version that the suite had for its architecture.
# Made with Debian's reprepro and signed with gpg (InRelease and Release.gpg).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
here=$PWD
cd "$top" && . scripts/lib/common.sh && cd "$here"
usage() { echo "Usage: REPOSITORY_KEY=KEY scripts/repository.sh DIR [PACKAGE.deb...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
key=${REPOSITORY_KEY:-}
[ -n "$key" ] || { echo "repository: REPOSITORY_KEY names no signing key" >&2; usage; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
shift
[ $# -gt 0 ] || set -- $(for release in $(release_names); do ls "$top"/build/package-$release-*/*.deb 2>/dev/null || true; done)
[ $# -gt 0 ] || { echo "repository: no packages given, and none in build/package-*/ (scripts/package.sh)" >&2; exit 1; }
"$top/scripts/deps.sh" repository
gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
	{ echo "repository: gpg has no secret key $key to sign with" >&2; exit 1; }

mkdir -p "$dir/conf" "$dir/public"
: >"$dir/conf/distributions"
for release in $(release_names); do
	number=$(release_field "$release" number)
	cat >>"$dir/conf/distributions" <<-EOF
		Origin: refmatch-grabshot
		Label: refmatch-grabshot
		Codename: $release
		Version: $number
		Architectures: armhf arm64 amd64
		Components: main
		Description: refmatch and grabshot for Debian $number
		SignWith: $key

	EOF
done
reprepro="reprepro --basedir $dir --outdir $dir/public --silent"

# reprepro takes a package only from a file named .deb: the companion, a
# .ddeb, goes in by a link under that name.
links=$(mktemp -d)
trap 'rm -rf "$links"' EXIT
for deb; do
	version=$(dpkg-deb --field "$deb" Version)
	suite=
	for release in $(release_names); do
		case $version in *~deb$(release_field "$release" number)) suite=$release ;; esac
	done
	[ -n "$suite" ] || { echo "repository: $deb: version $version names no Debian release of $releases (~debN)" >&2; exit 1; }
	companion=$(dirname "$deb")/$(dpkg-deb --field "$deb" Package)-dbgsym_${version}_$(dpkg-deb --field "$deb" Architecture).ddeb
	[ -f "$companion" ] || { echo "repository: $deb has no debug-symbol companion ($companion)" >&2; exit 1; }
	link=$links/$(basename "${companion%.ddeb}").deb
	ln -s "$(realpath "$companion")" "$link"
	$reprepro includedeb $suite "$deb"
	$reprepro includedeb $suite "$link"
done
$reprepro export
gpg --batch --export "$key" >"$dir/public/refmatch-grabshot.gpg"
echo "repository: $dir/public, signed by $key:"
$reprepro list bookworm
$reprepro list trixie
