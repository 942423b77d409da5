// The open box's board: an ATmega328P at 16 MHz (Arduino Nano/Uno class), its USB serial
// link on PD0/PD1, and the card socket's contacts on the pins below (docs/box-hardware.md).
#pragma once

#include <avr/io.h>

// The board text answered to 'f': exactly 9 characters.
#define BOARD_TEXT "TBOX-1.10"

// Host link: 115200 baud with U2X0, UBRR0 = 16 -> 16 MHz / (8 * 17) = 117647 baud, +2.1 %.
#define HOST_UBRR 16

// Card socket, port B. The I/O line is open-drain: its PORTB bit stays 0 and the box pulls
// the line low by making the pin an output; the 4.7 kOhm pull-up to the card's Vcc is on
// the board.
#define IO_BIT PB0    // C7 I/O: the loaders' line, PIC RB7 (programming data), AVR MISO (2323/2343)
#define PGC_BIT PB1   // C4: PIC RB6 (programming clock), AVR SCK
#define MOSI_BIT PB2  // C8: AVR MOSI
#define MISO_BIT PB3  // C6: AVR MISO (8515/8535); pulled up on the board
#define BUSY_BIT PB4  // low while the box waits for the host's next byte (an LED may show it)
#define LED_BIT PB5   // the board's LED (Arduino D13): on between 'i' and 'j'

// Port D.
#define SWITCH_BIT PD2  // the socket's card switch to GND: low = closed (internal pull-up)
#define VCC_BIT PD4     // high: the card's Vcc switch is on
#define VPP_BIT PD5     // high: RST/MCLR is switched to the programming voltage (~13 V)
#define CLK_BIT PD6     // high: the 3.579545 MHz oscillator is gated onto CLK
#define RST_BIT PD7     // high: RST is pulled low (otherwise a pull-up takes it to Vcc)

// The card's clock, from the board's oscillator, and one bit on the I/O line (372 card
// clocks) in the box's own cycles: 16e6 * 372 / 3579545 = 1662.75 cycles, kept in quarter
// cycles so that a frame's bit edges do not drift.
#define CARD_CLOCK_HZ 3579545UL
#define ETU_QUARTER_CYCLES 6651UL
