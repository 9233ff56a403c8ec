#!/usr/bin/env bash
# Puts the real footage used by tests into $1 (default build/testdata/media): from the shared
# media folder beside the checkout when present, else from Debian's opencv-doc package.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="${1:-$here/build/testdata/media}"
mkdir -p "$dest"
shared="$here/../shared/media"
want=(vtest.avi tree.avi)

have_all() { for f in "${want[@]}"; do [ -s "$dest/$f" ] || return 1; done; }
have_all && exit 0

if [ -d "$shared" ]; then
    for f in "$shared"/*.avi; do [ -e "$f" ] && ln -sf "$(cd "$(dirname "$f")" && pwd)/$(basename "$f")" "$dest/"; done
    have_all && exit 0
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
( cd "$tmp" && apt-get download opencv-doc >/dev/null )
deb="$(ls "$tmp"/opencv-doc_*.deb | head -n1)"
for f in "${want[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" "./usr/share/doc/opencv-doc/examples/data/$f"
    cp "$tmp/usr/share/doc/opencv-doc/examples/data/$f" "$dest/$f"
done
have_all
