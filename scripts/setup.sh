#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages, then configures and builds.
# Safe to run again: apt-get skips what is installed, CMake rebuilds only what changed.
#   scripts/setup.sh            install + configure + build (Release with debug info)
#   SETUP_SKIP_APT=1 ...        skip the package step (offline rebuilds)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"

PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev libxcb-cursor0
    libopencv-dev libopencv-contrib-dev opencv-data
    libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libxml2-dev libhowardhinnant-date-dev tzdata
    libarchive-dev poppler-utils
    libspdlog-dev libfmt-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth xdotool x11-apps imagemagick fonts-dejavu-core fonts-noto-color-emoji
    desktop-file-utils dpkg-dev breeze-icon-theme libqt6svg6
    python3 python3-protobuf python3-numpy protobuf-compiler
    ca-certificates
    clang-format clang-tidy ccache
    slurm-wlm munge
)
# Needed only to fetch the detector model; machines with Node.js from elsewhere already have npm,
# and Debian's npm conflicts with such installs, so a failure here is not fatal.
OPTIONAL_PACKAGES=(npm)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
        echo "setup: need root (or sudo) to install packages" >&2; return 1; fi
}

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "setup: all packages present"
        return 0
    fi
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_optional() {
    command -v npm >/dev/null && return 0
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get install -y -q --no-install-recommends "${OPTIONAL_PACKAGES[@]}" \
        || echo "setup: optional packages (${OPTIONAL_PACKAGES[*]}) not installed" >&2
}

if [ "${SETUP_SKIP_APT:-0}" != 1 ]; then
    install_packages
    install_optional
fi

# Data the product needs that comes from a registry rather than the repository (detector model).
if [ -x "$here/scripts/fetch_models.sh" ] && [ "${SETUP_SKIP_MODELS:-0}" != 1 ]; then
    "$here/scripts/fetch_models.sh" "$build_dir" || echo "setup: model fetch failed; detector features will report the missing model" >&2
fi

cmake -S "$here" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_EXTRA_ARGS:-}
cmake --build "$build_dir" --parallel "${BUILD_JOBS:-$(nproc)}"
