; AVR_L3: AT90S2323 or AT90S2343 with a 24C16, write page 16 bytes; the block bits
; (address bits 10..8) travel in the device address. Only SPL and 128 bytes of SRAM.
        .equ    SIZE_WORDS, 322
        .equ    PAGE, 16
        .equ    ADDR2, 0
        .equ    RAMEND, 0xDF
        .equ    HAS_SPH, 0
        .include "avr_loader.inc"
