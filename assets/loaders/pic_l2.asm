; PIC_L2 (also PIC_L3): the loader of every PIC card with a 24C64 (32-byte pages, two-byte
; addresses). One image for the 16F84(A), 16F627/628 and 16F873/874/876/877.
        list    p=16f84a
        radix   dec
PAGE_BYTES   equ 32
LOADER_WORDS equ 307
        #include "pic_loader.inc"
