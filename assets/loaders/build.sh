#!/bin/sh
# Assembles the loader sources of this folder into the images the program embeds.
#   assets/loaders/build.sh [OUTDIR]
# writes the .bin images into OUTDIR (default: this folder, where they are committed).
# Each image is the loader's program words, low byte first, from address 0, padded to its
# exact size by the sources themselves.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$(mkdir -p "${1:-$HERE}" && cd "${1:-$HERE}" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# ---- PIC loaders (gpasm, gputils) ----

# ---- AVR loaders (GNU as and ld from binutils-avr) ----
# avr_loader.inc holds the program; each avr_lN.asm sets its chip, EEPROM and size.
avr_image() {  # name mcu
  avr-as -mmcu="$2" -I "$HERE" -o "$WORK/$1.o" "$HERE/$1.asm"
  avr-ld -o "$WORK/$1.elf" "$WORK/$1.o"
  avr-objcopy -O binary "$WORK/$1.elf" "$OUT/$1.bin"
}
avr_image avr_l1 at90s8515   # also AVR_L4 (AT90S8535)
avr_image avr_l2 at90s8515
avr_image avr_l3 at90s2323
