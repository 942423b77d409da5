; AVR_L1 (and AVR_L4): AT90S8515 or AT90S8535 with a 24C64, write page 32 bytes.
; One image for both chips: it touches only SPL, SPH and port B, which they share.
        .equ    SIZE_WORDS, 324
        .equ    PAGE, 32
        .equ    ADDR2, 1
        .equ    RAMEND, 0x25F
        .equ    HAS_SPH, 1
        .include "avr_loader.inc"
