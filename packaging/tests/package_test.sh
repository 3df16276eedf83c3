#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack from this build tree
# (or the .deb named by QL_TEST_DEB), unpacked into a scratch root with
# dpkg -x, its control fields, files and desktop entry checked, and the
# unpacked quorlink run with nothing of the build around it.
#   package_test.sh BUILD_DIR VERSION
# Exit 77: a prerequisite is missing (a failure when CI is set).
set -euo pipefail
build=$1
version=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  [[ -n ${CI:-} && $CI != 0 && $CI != false ]] && fail "$1 is missing: install $2 (scripts/setup-deps)"
  echo "SKIP: $1 is missing: install $2 (scripts/setup-deps)"
  exit 77
}
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need desktop-file-validate desktop-file-utils
need readelf binutils

if [[ -n ${QL_TEST_DEB:-} ]]; then
  deb=$QL_TEST_DEB
else
  # The staging tree and the package stay in the scratch folder.
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack did not build the package"; }
  deb=$(find "$scratch/out" -maxdepth 1 -name 'quorlink-desktop_*.deb' -print -quit)
fi
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "quorlink-desktop_${version}_${arch}.deb" ]] || fail "package file is '$deb'"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quorlink-desktop ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# From dpkg-shlibdeps (the linked libraries of both executables, with their
# minimum versions) and the GStreamer plugins the program loads by name.
for dep in 'libc6 (>= ' libwebkit2gtk-4.1-0 libgtk-3-0 libgstreamer1.0-0 libgstreamer-plugins-bad1.0-0 'libvpx7 (>= ' \
  libsodium23 libsecret-1-0 libsqlite3-0 liboath0 gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

root=$scratch/root
dpkg -x "$deb" "$root"
files=$(cd "$root" && find . -type f -printf '%m %p\n' | sort -k2)
expected="755 ./usr/bin/quorlink
755 ./usr/bin/rc-signal
644 ./usr/share/applications/quorlink.desktop
644 ./usr/share/icons/hicolor/128x128/apps/quorlink.png
644 ./usr/share/icons/hicolor/256x256/apps/quorlink.png
644 ./usr/share/icons/hicolor/32x32/apps/quorlink.png"
[[ $files == "$expected" ]] || fail "files of the package:
$files
expected:
$expected"
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root: $owners"

for size in 32 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/quorlink.png
  [[ $(od -An -tx1 -N8 "$png" | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "$png is not a PNG"
  dims=$(od -An -tu4 --endian=big -j16 -N8 "$png" | xargs)
  [[ $dims == "$size $size" ]] || fail "$png is $dims, not ${size}x${size}"
done

entry=$root/usr/share/applications/quorlink.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refused the desktop entry"
grep -qx 'Categories=Network;RemoteAccess;' "$entry" || fail "desktop entry categories"
grep -qx 'Exec=quorlink' "$entry" || fail "desktop entry Exec"
grep -qx 'Icon=quorlink' "$entry" || fail "desktop entry Icon"
grep -qx 'Name=Quorlink' "$entry" || fail "desktop entry Name"

for exe in quorlink rc-signal; do
  if readelf -d "$root/usr/bin/$exe" | grep -qE 'RPATH|RUNPATH'; then
    fail "$exe keeps a library search path: $(readelf -d "$root/usr/bin/$exe" | grep -E 'RPATH|RUNPATH')"
  fi
done

# Run from the unpacked tree in an empty environment: no display, no build paths.
home=$scratch/home
mkdir -p "$home"
run() { (cd "$home" && env -i PATH=/usr/bin:/bin HOME="$home" "$@"); }
out=$(run "$root/usr/bin/quorlink" --version) || fail "quorlink --version exited $?"
[[ $out == "Quorlink $version (linux, build "* ]] || fail "quorlink --version printed: $out"
out=$(run "$root/usr/bin/quorlink" --help) || fail "quorlink --help exited $?"
[[ $out == "Usage: quorlink [OPTION]..."* ]] || fail "quorlink --help printed: $out"
out=$(run "$root/usr/bin/rc-signal" --help) || fail "rc-signal --help exited $?"
[[ $out == *"usage: rc-signal"* ]] || fail "rc-signal --help printed: $out"
[[ -z $(ls -A "$home") ]] || fail "--version and --help left files in HOME: $(ls -A "$home")"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, Depends: $depends"
