#!/usr/bin/env bash
# The layout of every C++ file in the repository against .clang-format, with clang-format 14
# (Debian 12's; other versions lay some constructs out differently, so the version is fixed).
#   scripts/check_format.sh          lists the files that differ and fails if there are any
#   scripts/check_format.sh --fix    rewrites them in place (a change of layout only: commit it
#                                    on its own, apart from any change of behaviour)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

format=$(command -v clang-format-14 || true)
if [ -z "$format" ] && command -v clang-format >/dev/null &&
    clang-format --version | grep -q 'version 14\.'; then
    format=clang-format
fi
if [ -z "$format" ]; then
    echo "format check: clang-format 14 not found (install clang-format, see scripts/setup.sh)" >&2
    exit 2
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc' '*.c')
if [ "${1:-}" = --fix ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$format" -i --style=file
    echo "format check: ${#files[@]} files formatted"
    exit 0
fi

unformatted=()
for file in "${files[@]}"; do
    "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
    printf 'format check: not formatted: %s\n' "${unformatted[@]}" >&2
    echo "format check: ${#unformatted[@]} of ${#files[@]} files differ (scripts/check_format.sh --fix)" >&2
    exit 1
fi
echo "format check: ${#files[@]} files formatted"
