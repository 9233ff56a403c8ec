#!/usr/bin/env bash
# Sets up (packages, build) and runs every test. Exit status is ctest's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh"
cd "$build_dir"
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-$(nproc)}" "$@"
