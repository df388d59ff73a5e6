#!/usr/bin/env bash
# make-icon.sh SVG ICO: the program's icon for Windows (the executable, its shortcuts and the
# installer) from the page's SVG icon, at the sizes Windows asks for.
set -euo pipefail
svg=$1 ico=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=()
for size in 16 24 32 48 64 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  pngs+=("$work/$size.png")
done
convert "${pngs[@]}" "$ico"
