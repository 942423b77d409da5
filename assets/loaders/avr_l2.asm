; AVR_L2: AT90S8515 with a 24C128 or 24C256, write page 64 bytes, two address bytes.
        .equ    SIZE_WORDS, 324
        .equ    PAGE, 64
        .equ    ADDR2, 1
        .equ    RAMEND, 0x25F
        .equ    HAS_SPH, 1
        .include "avr_loader.inc"
