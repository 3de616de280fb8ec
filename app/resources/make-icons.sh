#!/usr/bin/env bash
# Renders the program's and the installer's icons from one SVG (build time):
#   make-icons.sh ICON.svg OUTPUT_DIR
# OUTPUT_DIR/talvora.ico        the program's icon group: 16, 32, 48 and 256 pixels
# OUTPUT_DIR/installer/         32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns
set -euo pipefail
svg=$1 out=$2
mkdir -p "$out/png" "$out/installer"

render() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$svg" -o "$out/png/$1.png"; }
for size in 16 32 48 128 256 512; do render "$size"; done

# The 256-pixel image is stored as PNG inside the ICO (-r), as Windows expects at that size.
icotool -c -o "$out/talvora.ico" "$out/png/16.png" "$out/png/32.png" "$out/png/48.png" \
  -r "$out/png/256.png"

cp "$out/png/32.png" "$out/installer/32x32.png"
cp "$out/png/128.png" "$out/installer/128x128.png"
cp "$out/png/256.png" "$out/installer/128x128@2x.png"
cp "$out/talvora.ico" "$out/installer/icon.ico"
# png2icns names the icon types by the images' sizes and prints one line per image.
png2icns "$out/installer/icon.icns" "$out/png/16.png" "$out/png/32.png" "$out/png/128.png" \
  "$out/png/256.png" "$out/png/512.png" >/dev/null
