// A probe firmware for the simulated board: it sleeps again and again (Timer2 wakes it
// every 101 cycles, so it goes to sleep at every phase a card's edge can have), keeps the
// card powered, clocked and out of reset, and at every fall of the card's I/O line (PB0)
// sends the low byte of Timer1 (the CPU clock) on the UART. A test compares those times
// with the cycles at which its card pulled the line low.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

EMPTY_INTERRUPT(TIMER2_COMPA_vect);

ISR(PCINT0_vect) {
  const uint8_t t = TCNT1L;
  if (!(PINB & _BV(PB0))) UDR0 = t;
}

int main(void) {
  PORTD = _BV(PD4) | _BV(PD6);  // Vcc on, clock on, RST released
  DDRD = _BV(PD4) | _BV(PD5) | _BV(PD6) | _BV(PD7);
  // INT0 (the card switch's pin) unused; edge sense keeps the simulator from watching its
  // low level at every cycle.
  EICRA = _BV(ISC01) | _BV(ISC11);
  TCCR1A = 0;
  TCCR1B = _BV(CS10);
  TCCR2A = _BV(WGM21);  // CTC at the CPU clock: a match every 101 cycles
  OCR2A = 100;
  TIMSK2 = _BV(OCIE2A);
  TCCR2B = _BV(CS20);
  UCSR0A = _BV(U2X0);
  UBRR0 = 16;
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UCSR0B = _BV(TXEN0);
  PCMSK0 = _BV(PCINT0);
  PCICR = _BV(PCIE0);
  set_sleep_mode(SLEEP_MODE_IDLE);
  sleep_enable();
  sei();
  for (;;) sleep_cpu();
}
