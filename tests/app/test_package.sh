#!/usr/bin/env bash
# The installed application and the Debian package, as a user gets them:
#   1. `cmake --install` into a scratch prefix, then the start-up check, --version, a detector
#      library and the package verifier found from there;
#   2. `cpack -G DEB`, unpacked with `dpkg -x` into a scratch root, the same checks from there,
#      the desktop entry through desktop-file-validate, the MIME type and the icons in place.
# Usage: test_package.sh <build dir> <scratch dir>
set -euo pipefail
build=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*" >&2; exit 1; }

check_tree() {
    local bin=$1 lib=$2 share=$3 what=$4
    local out
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" "$bin" --startup-check) ||
        fail "$what: start-up check exited $?"
    [ "$out" = "Veltrane Casemire startup check passed" ] || fail "$what: start-up check said: $out"
    out=$(env -u DISPLAY HOME="$scratch/home" "$bin" --version) || fail "$what: --version failed"
    [ "$out" = "Veltrane Casemire 0.1.0" ] || fail "$what: --version said: $out"
    [ -f "$lib/libvtstream.so" ] || fail "$what: no detector library in $lib"
    # The package verifier beside the application.
    out=$("$(dirname "$bin")/vtcasemire-verify" --version) || fail "$what: no vtcasemire-verify"
    [ "$out" = "vtcasemire-verify 0.1.0" ] || fail "$what: vtcasemire-verify --version said: $out"
    [ -f "$share/resources/styles/dark.qss" ] || fail "$what: no style sheets in $share"
    # The installed program starts on its own resources: waits for its window (the bound is only
    # there for a program that never gets there), then stops it.
    # A log of its own for each tree, made empty before the program starts: the shell truncates
    # a redirection only once the background child runs, and a busy machine can let the wait
    # below read the previous tree's "window displayed" line first.
    local log=$scratch/run-$what.log
    : >"$log"
    env QT_QPA_PLATFORM=offscreen HOME="$scratch/home" "$bin" >"$log" 2>&1 &
    local pid=$! waited=0
    until grep -q "Application window displayed" "$log" || ! kill -0 "$pid" 2>/dev/null ||
        [ $waited -ge 1200 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q "Stylesheet loaded from: $share/resources/styles/dark.qss" "$log" ||
        fail "$what: did not start on its own resources: $(cat "$log")"
    grep -q "Application window displayed" "$log" || fail "$what: no window: $(cat "$log")"
    echo "$what: ok"
}

# 1. Install into a prefix.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix/bin/vtcasemire" "$scratch/prefix/lib/vtcasemire" \
    "$scratch/prefix/share/vtcasemire" "installed prefix"

# 2. The package.
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null) || fail "cpack failed"
deb=$(ls "$scratch"/package/vtcasemire_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package made"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q 'libqt6widgets6' || fail "package dependencies not from the libraries: $depends"
echo "$depends" | grep -q 'libopencv' || fail "package dependencies miss OpenCV: $depends"
echo "$depends" | grep -q 'libarchive' || fail "package dependencies miss libarchive: $depends"
dpkg -x "$deb" "$scratch/root"
root=$scratch/root
check_tree "$root/usr/bin/vtcasemire" "$root/usr/lib/vtcasemire" "$root/usr/share/vtcasemire" "package"
desktop-file-validate "$root/usr/share/applications/vtcasemire.desktop" || fail "desktop entry invalid"
grep -q 'glob pattern="\*.vtvproj"' "$root/usr/share/mime/packages/vtcasemire.xml" || fail "no MIME type"
for size in 16 32 48 128 256; do
    [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/vtcasemire.png" ] || fail "no ${size}px icon"
done
echo "package: ok ($(basename "$deb"))"
