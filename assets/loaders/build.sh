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

# ---- PIC loaders (gpasm, gputils; srec_cat, srecord) ----
# pic_loader.inc holds the program; pic_l1.asm and pic_l2.asm set the EEPROM and the size.
pic_image() {  # name bytes
  gpasm -p16f84a -a inhx8m -w 2 -I "$HERE" -o "$WORK/$1.hex" "$HERE/$1.asm" >/dev/null
  srec_cat "$WORK/$1.hex" -intel -crop 0 "$2" -o "$WORK/$1.bin" -binary
  size=$(wc -c <"$WORK/$1.bin")
  if [ "$size" -ne "$2" ]; then
    echo "$1: $size bytes, its slot holds $2" >&2
    exit 1
  fi
  cat "$WORK/$1.bin" >"$OUT/$1.bin"
}
pic_image pic_l1 618   # PIC16F84(A) + 24C16
pic_image pic_l2 614   # also PIC_L3: every PIC + 24C64

# ---- AVR loaders (GNU as and ld from binutils-avr) ----
# avr_loader.inc holds the program; each avr_lN.asm sets its chip, EEPROM and size.
avr_image() {  # name mcu bytes
  avr-as -mmcu="$2" -I "$HERE" -o "$WORK/$1.o" "$HERE/$1.asm"
  avr-ld -o "$WORK/$1.elf" "$WORK/$1.o"
  avr-objcopy -O binary "$WORK/$1.elf" "$WORK/$1.bin"
  size=$(wc -c <"$WORK/$1.bin")
  if [ "$size" -ne "$3" ]; then
    echo "$1: $size bytes, its slot holds $3" >&2
    exit 1
  fi
  # Through cat, so the image keeps a plain file's mode (objcopy copies the ELF's x bits).
  cat "$WORK/$1.bin" >"$OUT/$1.bin"
}
avr_image avr_l1 at90s8515 648   # also AVR_L4 (AT90S8535)
avr_image avr_l2 at90s8515 648
avr_image avr_l3 at90s2323 644
