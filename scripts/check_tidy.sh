#!/usr/bin/env bash
# clang-tidy, with the checks of .clang-tidy, over the product's own sources (src/, vtcore/,
# vtstream/; not the tests, benchmarks or generated files). Every finding fails the check.
#   scripts/check_tidy.sh [build dir]   compile commands from that configured tree (default build/)
#   TIDY_JOBS=n                         files checked at once (default: every core)
#   scripts/check_tidy.sh build src/core/project.cpp ...   only the files named
# Headers count when they are ours (not those the build generates, such as moc's output).
# A finding that is right as written is silenced where it stands, with NOLINT(<check>) and why.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(cd "${1:-$here/build}" && pwd)"
shift || true
cd "$here"

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    echo "tidy check: clang-tidy not found (install clang-tidy, see scripts/setup.sh)" >&2
    exit 2
fi
if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "tidy check: no compile_commands.json in $build_dir (configure the build first)" >&2
    exit 2
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files 'src/*.cpp' 'vtcore/*.cpp' 'vtstream/*.cpp')
fi
# Only what this build compiles (the tree without the interface leaves ui and app out).
mapfile -t files < <(python3 - "$build_dir/compile_commands.json" "${files[@]}" <<'EOF'
import json, os, sys
compiled = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sys.argv[2:]:
    if os.path.realpath(f) in compiled:
        print(f)
EOF
)
echo "tidy check: ${#files[@]} files"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "${TIDY_JOBS:-$(nproc)}" \
        "$tidy" -p "$build_dir" --quiet --warnings-as-errors='*' \
        --header-filter="^$here/(src|vtcore|vtstream)/" >"$log" 2>&1 || status=$?
# clang-tidy reports the count of warnings in headers it did not show on stderr; only findings count.
grep -E '(warning|error):' "$log" | sort -u >&2 || true
if [ "$status" -ne 0 ]; then
    echo "tidy check: findings above" >&2
    exit 1
fi
echo "tidy check: clean"
