; PIC_L1: the loader of PIC16F84(A) cards with a 24C16 (16-byte pages, block bits).
        list    p=16f84a
        radix   dec
PAGE_BYTES   equ 16
LOADER_WORDS equ 309
#define EE_BLOCKS
        #include "pic_loader.inc"
