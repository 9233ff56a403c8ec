#!/usr/bin/env bash
# Sets up (packages, build) and starts Veltrane Casemire.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh"
exec "$build_dir/bin/vtcasemire" "$@"
