#!/usr/bin/env bash
# Draws the program's icon and logo (ImageMagick); their PNGs are committed beside this.
set -euo pipefail
cd "$(dirname "$0")"

# A card: rounded blue body, a gold contact pad with its six fields, a red "!" corner.
card() {  # card SIZE OUT
  local s=$1 out=$2
  convert -size 128x128 xc:none \
    -fill '#1d4f91' -stroke '#0d2c55' -strokewidth 3 -draw 'roundrectangle 6,22 122,106 12,12' \
    -fill '#3a78c9' -stroke none -draw 'roundrectangle 10,26 118,60 9,9' \
    -fill '#e6b422' -stroke '#8a6500' -strokewidth 2 -draw 'roundrectangle 18,44 56,80 5,5' \
    -stroke '#8a6500' -strokewidth 2 -draw 'line 18,56 56,56' -draw 'line 18,68 56,68' \
    -draw 'line 37,44 37,56' -draw 'line 37,68 37,80' \
    -fill '#ffffff' -stroke none -draw 'roundrectangle 66,74 112,80 3,3' \
    -draw 'roundrectangle 66,86 100,92 3,3' \
    -fill '#d62828' -stroke '#ffffff' -strokewidth 2 -draw 'circle 104,38 104,24' \
    -fill '#ffffff' -stroke none -draw 'rectangle 101,28 107,41' -draw 'rectangle 101,44 107,49' \
    -resize "${s}x${s}" "$out"
}

card 128 tarvik.png
card 44 card44.png
convert -size 200x44 xc:none card44.png -geometry +0+0 -composite \
  -font DejaVu-Sans-Bold -pointsize 24 -fill '#0d2c55' -annotate +50+30 'Tarvik!' \
  -font DejaVu-Sans -pointsize 9 -fill '#1d4f91' -annotate +52+41 'PIC · AVR · 24Cxx' \
  logo.png
rm card44.png
