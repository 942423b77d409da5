// The open box's firmware: obeys the host program's single-byte commands on the serial link,
// speaks the PIC and AVR serial programming interfaces on the card's contacts, and relays
// the card EEPROM streams of the loaders over the card's I/O line (docs/card-io.md).
//
// Time is Timer1 running at the CPU clock, widened to 32 bits by its overflow interrupt.
// Host bytes are taken by the receive interrupt into a 512-byte ring, each with a mark
// saying whether it came more than 300 ms after the one before; commands are obeyed from
// the ring in order, so nothing is lost while a programming cycle or a card stream runs.
// The fast card exchange ('D', 'E') holds the interrupts off and polls instead.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdbool.h>
#include <stdint.h>
#include <util/delay.h>

#include "board.h"

#define ACK 0x0D
#define CYCLES_PER_MS (F_CPU / 1000UL)
#define MS(x) ((uint32_t)(x) * CYCLES_PER_MS)
#define US(x) ((uint32_t)(x) * (F_CPU / 1000000UL))

// A command whose next argument byte comes later than this is abandoned and that byte is
// a new command.
#define ARGUMENT_GAP MS(300)
// The AT90S's waits. The data sheets give t_WD_FLASH, t_WD_EEPROM and t_WD_ERASE in tables
// not found here; related parts need 4.5 / 9.0 / 9.0 ms (ATmega8515, 2512G Table 93) and the
// AT90S1200's chip erase 15 ms: the box takes 10 / 10 / 20 ms, lock bits as flash. A byte
// write ends earlier when data polling reads the value back (docs/card-io.md).
#define AVR_FLASH_WAIT MS(10)
#define AVR_EEPROM_WAIT MS(10)
#define AVR_LOCK_WAIT MS(10)
#define AVR_ERASE_WAIT MS(20)
// RESET low (after power-up or a pulse) before Programming Enable: at least 20 ms.
#define AVR_ENABLE_WAIT MS(20)
// A positive RESET pulse: at least 2 periods of the chip's clock (an RC-clocked part's
// included); the chip's reset delay (11 ms at least) keeps it from running meanwhile.
#define AVR_RESET_PULSE US(50)
// Programming Enable tries, each after one extra SCK pulse: four times each of the 32 bit
// positions of an instruction.
#define AVR_ENABLE_TRIES 128
// Between polling reads of a byte being programmed.
#define AVR_POLL_STEP US(1000)
// The card's supply settles this long after its switch closes.
#define VCC_SETTLE MS(1)
// The box talks to a loader this long after reset release (docs/card-io.md, "The 30 ms
// rule": an AT90S's reset delay lasts up to 21 ms at 5 V, longer at a lower supply).
#define LOADER_START MS(40)
// The longest wait for the end mark of a card EEPROM write after its last data byte: the
// last page's commit (10 ms on the slowest 24Cxx parts) and the loaders' acknowledge
// polling (at most about 85 ms) before they give up with 'E'.
#define COMMIT_WAIT MS(100)

// ---- Time ----

static volatile uint16_t clockHigh;

ISR(TIMER1_OVF_vect) { ++clockHigh; }

// During the fast exchange (interrupts held off) the overflows are counted by the polling
// instead, from the timer's low half going down, at least once every 4 ms (FastNow): the
// exchange clears the input capture flag, and a write of TIFR1 is not trusted to leave the
// overflow flag alone.
static bool fastClock;
static uint16_t fastLastLo;

static inline __attribute__((always_inline)) uint32_t FastNow(void) {
  const uint16_t lo = TCNT1;
  if (lo < fastLastLo) ++clockHigh;
  fastLastLo = lo;
  return ((uint32_t)clockHigh << 16) | lo;
}

static uint32_t Now(void) {
  if (fastClock) return FastNow();
  const uint8_t sreg = SREG;
  cli();
  const uint16_t lo = TCNT1;
  uint16_t hi = clockHigh;
  if ((TIFR1 & _BV(TOV1)) && lo < 0x8000) ++hi;  // overflowed, interrupt not yet taken
  SREG = sreg;
  return ((uint32_t)hi << 16) | lo;
}

static bool Reached(uint32_t t) { return (int32_t)(Now() - t) >= 0; }

// Two wake-up sources for a sleeping wait, whose interrupts only wake the CPU: Timer2 as a
// one-shot of whole 64 us steps (CTC, CPU clock / 1024) for the bulk of a long wait, Timer0
// ticking every 16 us (CTC, CPU clock / 8) for its end. Both run only while a wait sleeps.
EMPTY_INTERRUPT(TIMER2_COMPA_vect);
EMPTY_INTERRUPT(TIMER0_COMPA_vect);

// A wait sleeps, and spins only for its last 20 us, so that it ends on time to the cycle's
// precision and an interrupt cannot stretch it.
#define SPIN_CYCLES 320
#define STEP_CYCLES 1024UL

// Called with interrupts disabled; returns with them enabled.
static void SleepOnce(uint32_t until) {
  const int32_t left = (int32_t)(until - Now());
  if (left < 64) {
    sei();
    return;  // too close to sleep through
  }
  if (left >= (int32_t)(2 * STEP_CYCLES)) {
    uint32_t steps = ((uint32_t)left - STEP_CYCLES) / STEP_CYCLES;
    if (steps > 256) steps = 256;
    TCCR2B = 0;
    TCNT2 = 0;
    OCR2A = (uint8_t)(steps - 1);
    TIFR2 = _BV(OCF2A);
    TIMSK2 = _BV(OCIE2A);
    TCCR2B = _BV(CS22) | _BV(CS21) | _BV(CS20);
  } else {
    TCCR0B = 0;
    TCNT0 = 0;
    TIFR0 = _BV(OCF0A);
    TIMSK0 = _BV(OCIE0A);
    TCCR0B = _BV(CS01);
  }
  sleep_enable();
  sei();
  sleep_cpu();
  sleep_disable();
  TCCR0B = 0;
  TCCR2B = 0;
  TIMSK0 = 0;
  TIMSK2 = 0;
}

static void WaitUntil(uint32_t t) {
  for (;;) {
    cli();
    const int32_t left = (int32_t)(t - Now());
    if (left <= SPIN_CYCLES) break;
    SleepOnce(t - SPIN_CYCLES);
  }
  sei();
  while (!Reached(t)) {
  }
}
static void WaitCycles(uint32_t cycles) { WaitUntil(Now() + cycles); }

// ---- Host link ----

#define RX_SIZE 512u
#define TX_SIZE 64u
static volatile uint8_t rxBuf[RX_SIZE];
static volatile uint8_t rxGap[RX_SIZE];  // 1: the byte came after a pause > ARGUMENT_GAP
static volatile uint16_t rxGaps;         // bytes in the ring whose rxGap is 1
static volatile uint16_t rxHead;         // written by the interrupt only
static volatile uint16_t rxTail;         // written by the main program only
static volatile uint8_t rxOverflow;
static volatile uint32_t rxLastAt;

static volatile uint8_t txBuf[TX_SIZE];
static volatile uint8_t txHead, txTail;

// A command the receive interrupt answers by itself: while the main program waits for a
// command with nothing queued and has the answer of this one ready (a word read ahead), the
// interrupt sends its first byte at once and queues the second, and the main program, when
// it takes the command, finds it answered. 0: none.
static volatile uint8_t fastCommand;
static volatile uint8_t fastAnswer[2];
static volatile uint8_t fastAnswered;

// The byte the UART has received, into the ring. Kept short, since a command's answer waits
// for it: the time stamp is read here directly (Now() as a call would make the compiler
// save every register it may use). Called by the receive interrupt, and with the
// interrupts held off by the fast exchange's polling (Service).
static inline __attribute__((always_inline)) void RxTake(bool fast) {
  const uint8_t b = UDR0;
  const uint16_t h = rxHead;
  const uint8_t f = fast ? 0 : fastCommand;  // the fast exchange answers no command itself
  if (f != 0 && b == f && h == rxTail && txHead == txTail && (UCSR0A & _BV(UDRE0))) {
    UDR0 = fastAnswer[0];
    txBuf[txHead] = fastAnswer[1];
    txHead = (txHead + 1) & (TX_SIZE - 1);
    UCSR0B |= _BV(UDRIE0);
    fastCommand = 0;
    fastAnswered = 1;
  }
  uint32_t t;
  if (fast) {
    t = FastNow();
  } else {
    const uint16_t lo = TCNT1;
    uint16_t hi = clockHigh;
    if ((TIFR1 & _BV(TOV1)) && lo < 0x8000) ++hi;  // overflowed, its interrupt not yet taken
    t = ((uint32_t)hi << 16) | lo;
  }
  const uint16_t next = (h + 1) & (RX_SIZE - 1);
  if (next == rxTail) {
    rxOverflow = 1;  // cannot happen at the host's pace (docs/box-hardware.md)
    return;
  }
  rxBuf[h] = b;
  const uint8_t gap = t - rxLastAt > ARGUMENT_GAP;
  rxGap[h] = gap;
  rxGaps += gap;
  rxLastAt = t;
  rxHead = next;
}

ISR(USART_RX_vect) { RxTake(false); }

ISR(USART_UDRE_vect) {
  const uint8_t t = txTail;
  if (t == txHead) {
    UCSR0B &= (uint8_t)~_BV(UDRIE0);
    return;
  }
  UDR0 = txBuf[t];
  txTail = (t + 1) & (TX_SIZE - 1);
}

// The oldest byte of the ring, which holds one; called with the interrupts disabled.
static inline __attribute__((always_inline)) uint8_t TakeHostByte(bool* gap) {
  const uint16_t t = rxTail;
  fastCommand = 0;  // this byte is taken: the interrupt answers none that comes after it
  PORTB |= _BV(BUSY_BIT);
  const uint8_t b = rxBuf[t];
  *gap = rxGap[t];
  rxTail = (t + 1) & (RX_SIZE - 1);
  rxGaps -= *gap;
  return b;
}

// The next host byte, sleeping until one comes; `gap` tells whether it followed a pause.
static uint8_t HostByte(bool* gap) {
  for (;;) {
    cli();
    if (rxHead != rxTail) break;
    if (txHead == txTail) PORTB &= (uint8_t)~_BV(BUSY_BIT);  // nothing left to send either
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
  }
  const uint8_t b = TakeHostByte(gap);
  sei();
  return b;
}

// A byte for the host: straight into the UART when it is free and nothing waits before it
// (so that an answer starts without a trip through the transmit interrupt), else queued.
static void Put(uint8_t b) {
  const uint8_t sreg = SREG;
  cli();
  if (txHead == txTail && (UCSR0A & _BV(UDRE0))) {
    UDR0 = b;
    SREG = sreg;
    return;
  }
  SREG = sreg;
  const uint8_t next = (txHead + 1) & (TX_SIZE - 1);
  while (next == txTail) {
  }
  txBuf[txHead] = b;
  txHead = next;
  UCSR0B |= _BV(UDRIE0);
}

static void PutWord(uint16_t w) {
  Put((uint8_t)w);
  Put((uint8_t)(w >> 8));
}

// A byte pushed back to be read again as a command (an argument that came too late).
static int16_t pushedBack = -1;

static bool Argument(uint8_t* v) {
  bool gap;
  const uint8_t b = HostByte(&gap);
  if (gap) {
    pushedBack = b;
    return false;
  }
  *v = b;
  return true;
}

static bool Argument16(uint16_t* v) {
  uint8_t lo, hi;
  if (!Argument(&lo) || !Argument(&hi)) return false;
  *v = (uint16_t)(lo | (uint16_t)hi << 8);
  return true;
}

// ---- The card's contacts ----

static bool powered, clockOn, running, avrEnabled;
static bool avrSlow;  // the AVR's SCK runs slow (see AvrByte)
static uint32_t resetReleasedAt;

// RST goes from one level to the next in a single write of PORTD: switching the pull-down
// and the programming voltage in two steps would leave RST released (at Vcc) between them,
// which a PIC takes as a reset release (a PIC16F62x with LVP set enters low-voltage
// programming there) and which is no longer the rise from 0 V that enters high-voltage
// programming mode.
static void RstLow(void) { PORTD = (uint8_t)((PORTD & ~_BV(VPP_BIT)) | _BV(RST_BIT)); }
static void RstRelease(void) { PORTD &= (uint8_t)~(_BV(RST_BIT) | _BV(VPP_BIT)); }
static void VppOn(void) { PORTD = (uint8_t)((PORTD & ~_BV(RST_BIT)) | _BV(VPP_BIT)); }
static void Clock(bool on) {
  if (on) {
    PORTD |= _BV(CLK_BIT);
  } else {
    PORTD &= (uint8_t)~_BV(CLK_BIT);
  }
  clockOn = on;
}
// Every signal line back to high impedance (the I/O line to its pull-up).
static void ReleaseLines(void) {
  DDRB &= (uint8_t)~(_BV(IO_BIT) | _BV(PGC_BIT) | _BV(MOSI_BIT));
  PORTB &= (uint8_t)~(_BV(IO_BIT) | _BV(PGC_BIT) | _BV(MOSI_BIT) | _BV(MISO_BIT));
}
static void PowerOn(void) {
  if (!powered) {
    PORTD |= _BV(VCC_BIT);
    WaitCycles(VCC_SETTLE);
  }
  powered = true;
}
static void PowerOff(void) {
  RstLow();
  Clock(false);
  ReleaseLines();
  PORTD &= (uint8_t)~_BV(VCC_BIT);
  powered = false;
  running = false;
  avrEnabled = false;
  avrSlow = false;
}
// Leaves any programming mode and stops a running card: RST low, lines released.
static void StopCard(void) {
  RstLow();
  ReleaseLines();
  running = false;
  avrEnabled = false;
}

// ---- PIC serial programming: RB6 clock on PGC, RB7 data on the I/O line ----

static uint8_t picDelay;  // the 'h' delay, in units of 64 us

static void PicData(bool one) {
  if (one) {
    DDRB &= (uint8_t)~_BV(IO_BIT);
  } else {
    DDRB |= _BV(IO_BIT);
  }
}

// Bits out, least significant first, each latched by the chip on the clock's falling edge.
// Timing against the PIC16F84(A), 16F62x and 16F87x programming specifications (5 V): the
// data is set before the clock rises and held until the next bit, so its set-up before the
// falling edge and its hold after it are each one half period, 0.5 us plus the loop's own
// cycles, against their 100 ns minimums (5 times over); the 1 us the chips need between a
// command's last falling edge and the next rising one is the 2 us of PicCommand and PicLoad.
static void PicBits(uint16_t v, uint8_t n) {
  while (n-- > 0) {
    PicData(v & 1);
    PORTB |= _BV(PGC_BIT);
    _delay_us(0.5);
    PORTB &= (uint8_t)~_BV(PGC_BIT);
    _delay_us(0.5);
    v >>= 1;
  }
}

static void PicCommand(uint8_t c) {
  PicBits(c, 6);
  PicData(true);
  _delay_us(2);
}

static void PicLoad(uint8_t command, uint16_t word) {
  PicCommand(command);
  PicBits((uint16_t)((word & 0x3FFF) << 1), 16);  // start bit, 14 data bits, stop bit
  PicData(true);
  _delay_us(2);
}

// The chip drives RB7 from each rising clock edge, valid 80 ns later at most; the box samples
// it 0.5 us after that edge, before the falling one.
static uint16_t PicRead(uint8_t command) {
  PicCommand(command);
  uint16_t v = 0;
  for (uint8_t i = 0; i < 16; ++i) {
    PORTB |= _BV(PGC_BIT);
    _delay_us(0.5);
    if (PINB & _BV(IO_BIT)) v |= (uint16_t)1 << i;
    PORTB &= (uint8_t)~_BV(PGC_BIT);
    _delay_us(0.5);
  }
  _delay_us(2);
  return (v >> 1) & 0x3FFF;
}

enum {
  kPicLoadConfig = 0x00,
  kPicLoadProgram = 0x02,
  kPicLoadData = 0x03,
  kPicReadProgram = 0x04,
  kPicReadData = 0x05,
  kPicIncrement = 0x06,
  kPicBeginProgramming = 0x08,
  kPicBulkEraseProgram = 0x09,
  kPicBulkEraseData = 0x0B,
  kPicEraseStep1 = 0x01,
  kPicEraseStep2 = 0x07,
};

// MCLR from 0 V to the programming voltage with RB6 and RB7 low: the address is 0.
static void PicEnter(void) {
  RstLow();
  PORTB &= (uint8_t)~(_BV(PGC_BIT) | _BV(IO_BIT));
  DDRB |= _BV(PGC_BIT) | _BV(IO_BIT);
  WaitCycles(US(100));
  VppOn();
  WaitCycles(US(100));
}

// The chip family, from the device ID at 0x2006 (read at 'k'): it decides the programming
// cycles' waits and the erase sequence. Device bits 13..5 of the ID; bits 4..0 are the
// revision. The plain PIC16F84 has no device ID (0x2006 reads 0x3FFF).
enum { kPicUnknown, kPic84, kPic62x, kPic87x };
static uint8_t picFamily;

static uint8_t PicFamilyOf(uint16_t id) {
  switch (id & 0x3FE0) {
    case 0x0560:  // PIC16F84A
      return kPic84;
    case 0x07A0:  // PIC16F627
    case 0x07C0:  // PIC16F628
      return kPic62x;
    case 0x0960:  // PIC16F873
    case 0x0920:  // PIC16F874
    case 0x09E0:  // PIC16F876
    case 0x09A0:  // PIC16F877
      return kPic87x;
    default:
      return kPicUnknown;
  }
}

// Reads the device ID, then enters programming mode again: the address is back at 0.
static void PicIdentify(void) {
  PicLoad(kPicLoadConfig, 0x3FFF);
  for (uint8_t i = 0; i < 6; ++i) PicCommand(kPicIncrement);
  picFamily = PicFamilyOf(PicRead(kPicReadProgram));
  PicEnter();
}

// The documents' maximum times of a programming cycle (Begin Erase/Programming of one word,
// data byte or configuration word) and of an erase cycle, by family: PIC16F87x 8 ms for
// both (DS39025 Table 6-1: erase 4 ms + program 4 ms); PIC16F62x 8 ms a word (not found in
// the stored pages: taken as the 87x's), 10 ms an erase (DS30034 rev. C 2.3.2.10); PIC16F84(A)
// 10 ms for both (DS30189 2.3.1.8 for the erase; the word's time not found, taken alike).
// A part the box cannot tell gets 10 ms. The host's 'h' delay counts where it is longer.
static uint32_t PicWait(uint32_t documented) {
  const uint32_t host = (uint32_t)picDelay * US(64);
  return host > documented ? host : documented;
}

static void PicProgramCycle(void) {
  PicCommand(kPicBeginProgramming);
  WaitCycles(PicWait(picFamily == kPic62x || picFamily == kPic87x ? MS(8) : MS(10)));
}

static void PicEraseCycle(void) {
  PicCommand(kPicBeginProgramming);
  WaitCycles(PicWait(picFamily == kPic87x ? MS(8) : MS(10)));
}

// The erase of a code-protected part, which erases everything, protection included: Load
// Configuration, on the PIC16F87x and PIC16F84(A) seven increments to the configuration
// word 0x2007, commands 1 and 7, Begin Erase/Programming, the erase time, 1 and 7 again
// (DS39025 2.5.1; DS30262, DS30189 2.3.1.8; the PIC16F62x from 0x2000, DS30034).
static void PicEraseProtected(uint8_t increments) {
  PicEnter();
  PicLoad(kPicLoadConfig, 0x3FFF);
  while (increments-- > 0) PicCommand(kPicIncrement);
  PicCommand(kPicEraseStep1);
  PicCommand(kPicEraseStep2);
  PicEraseCycle();
  PicCommand(kPicEraseStep1);
  PicCommand(kPicEraseStep2);
}

// The PIC16F87x bulk erase of an unprotected part: Load Data 0x3FFF, 1, 7, Begin
// Erase/Programming, the erase time, 1, 7 (DS39025 2.5.1).
static void PicErase87xUnprotected(void) {
  PicEnter();
  PicLoad(kPicLoadProgram, 0x3FFF);
  PicCommand(kPicEraseStep1);
  PicCommand(kPicEraseStep2);
  PicEraseCycle();
  PicCommand(kPicEraseStep1);
  PicCommand(kPicEraseStep2);
}

// The two bulk erases of the PIC16F62x and PIC16F84(A), with erased data loaded: Bulk Erase
// Program Memory 001001 and Bulk Erase Data Memory 001011, each carried out by Begin
// Programming and given the erase time (DS30034 2.3.2.10; DS30262).
static void PicBulkErases(void) {
  PicEnter();
  PicLoad(kPicLoadProgram, 0x3FFF);
  PicCommand(kPicBulkEraseProgram);
  PicEraseCycle();
  PicLoad(kPicLoadData, 0x3FFF);
  PicCommand(kPicBulkEraseData);
  PicEraseCycle();
}

// Erases everything, code protection included, by the sequences of the family's own
// programming specification, each erase cycle given its whole time before the next command
// and before MCLR drops. A part whose family the box cannot tell gets the sequences of the
// PIC16F84(A) when the host's delay names that card (155), else those of every family.
static void PicEraseAll(void) {
  uint8_t family = picFamily;
  if (family == kPicUnknown && picDelay >= 155) family = kPic84;
  PicEraseProtected(family == kPic62x ? 0 : 7);
  if (family == kPic87x || family == kPicUnknown) PicErase87xUnprotected();
  if (family != kPic87x) PicBulkErases();
  PicEnter();
}

// ---- AVR serial downloading: SCK on PGC, MOSI, MISO on C6 or on the I/O line ----

static uint16_t avrAddress;

// The AT90S chips need each SCK phase longer than 2 periods of their clock, 558.7 ns at the
// card's 3.579545 MHz, and MOSI valid one period (279 ns) before SCK rises and two after it.
// The fast SCK (AvrByteFast) gives each phase exactly 10 box cycles, 625 ns (12 % over the
// figure), MOSI 312 ns or more before the rising edge and the whole high phase after it.
// A part that does not answer so gets phases of 10 us (avrSlow): an AT90S2343 on its
// internal RC oscillator (RCEN; 1 MHz nominal at 5 V) is seen down to 200 kHz. MOSI changes
// at the start of the low phase.

static inline __attribute__((always_inline)) void AvrPhaseOf(bool slow) {
  if (slow) {
    _delay_us(10);
  } else {
    _delay_us(0.625);
  }
}

static void AvrPhase(void) { AvrPhaseOf(avrSlow); }

// The slow SCK: one byte out on MOSI and one in from MISO, most significant bit first.
static uint8_t AvrByteSlow(uint8_t out) {
  uint8_t in = 0;
  for (uint8_t i = 0; i < 8; ++i) {
    if (out & 0x80) {
      PORTB |= _BV(MOSI_BIT);
    } else {
      PORTB &= (uint8_t)~_BV(MOSI_BIT);
    }
    out <<= 1;
    AvrPhaseOf(true);
    PORTB |= _BV(PGC_BIT);
    AvrPhaseOf(true);
    // Both MISO contacts are pulled up; the chip pulls down the one it is wired to.
    const uint8_t pins = PINB;
    in = (uint8_t)(in << 1) | ((pins & _BV(MISO_BIT)) && (pins & _BV(IO_BIT)) ? 1 : 0);
    PORTB &= (uint8_t)~_BV(PGC_BIT);
  }
  return in;
}

// The fast SCK, counted in cycles (sbi and cbi take 2, a taken branch 2): from each rising
// edge to the falling one sbi, lsl, rjmp, nop, in, andi, cpi, rol = 10; from each falling
// edge to the rising one cbi, the MOSI bit (sbrc/sbi/sbrs/cbi, 5 whichever its value),
// dec, brne = 10; the first bit's MOSI is set 5 cycles or more before its rising edge, and
// the low phase before it is longer than 10 (the call, the set-up). MISO is sampled 6
// cycles after the rising edge, 16 after the falling edge that let the chip change it.
// The carry `cpi` leaves is 1 unless both MISO contacts read high: the bits are gathered
// inverted, and the byte is complemented once at the end.
static uint8_t AvrByteFast(uint8_t out) {
  uint8_t in = 0, pins, n = 8;
  __asm__ volatile(
      "sbrc %[out], 7\n\t"
      "sbi %[port], %[mosi]\n\t"
      "sbrs %[out], 7\n\t"
      "cbi %[port], %[mosi]\n\t"
      "rjmp .+0\n\t"
      "nop\n\t"
      "1: sbi %[port], %[sck]\n\t"
      "lsl %[out]\n\t"
      "rjmp .+0\n\t"
      "nop\n\t"
      "in %[pins], %[pin]\n\t"
      "andi %[pins], %[both]\n\t"
      "cpi %[pins], %[both]\n\t"
      "rol %[in]\n\t"
      "cbi %[port], %[sck]\n\t"
      "sbrc %[out], 7\n\t"
      "sbi %[port], %[mosi]\n\t"
      "sbrs %[out], 7\n\t"
      "cbi %[port], %[mosi]\n\t"
      "dec %[n]\n\t"
      "brne 1b\n\t"
      : [in] "+r"(in), [pins] "=&d"(pins), [out] "+r"(out), [n] "+r"(n)
      : [port] "I"(_SFR_IO_ADDR(PORTB)), [pin] "I"(_SFR_IO_ADDR(PINB)), [mosi] "I"(MOSI_BIT),
        [sck] "I"(PGC_BIT), [both] "M"(_BV(MISO_BIT) | _BV(IO_BIT)));
  return (uint8_t)~in;
}

static uint8_t AvrByte(uint8_t out) { return avrSlow ? AvrByteSlow(out) : AvrByteFast(out); }

// One 4-byte instruction; the answer is the chip's fourth byte, `third` gets the third.
static uint8_t AvrInstruction(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* third) {
  AvrByte(a);
  AvrByte(b);
  const uint8_t t = AvrByte(c);
  if (third) *third = t;
  return AvrByte(d);
}

// With SCK low: RESET released for the pulse, then low again.
static void AvrResetPulse(void) {
  RstRelease();
  WaitCycles(AVR_RESET_PULSE);
  RstLow();
}

// Programming Enable until the chip echoes 0x53 in the third byte, with one positive SCK
// pulse between tries (the AT90S data sheets' way back into step).
static bool AvrTryEnable(void) {
  for (uint8_t attempt = 0; attempt < AVR_ENABLE_TRIES; ++attempt) {
    uint8_t echo = 0;
    AvrInstruction(0xAC, 0x53, 0x00, 0x00, &echo);
    if (echo == 0x53) return true;
    AvrPhase();  // the low phase before the pulse, as long as any other
    PORTB |= _BV(PGC_BIT);
    AvrPhase();
    PORTB &= (uint8_t)~_BV(PGC_BIT);
  }
  return false;
}

// With RESET just gone low: the enable wait, then Programming Enable at the SCK speed that
// last worked, and if the chip does not answer, after a new RESET pulse and enable wait,
// at the other.
static bool AvrSync(void) {
  for (uint8_t pass = 0; pass < 2; ++pass) {
    WaitCycles(AVR_ENABLE_WAIT);
    if (AvrTryEnable()) return true;
    avrSlow = !avrSlow;
    AvrResetPulse();
  }
  return false;
}

static bool AvrEnable(void) {
  const bool wasPowered = powered;
  running = false;
  avrEnabled = false;
  PORTB &= (uint8_t)~(_BV(PGC_BIT) | _BV(MOSI_BIT));
  DDRB |= _BV(PGC_BIT) | _BV(MOSI_BIT);
  DDRB &= (uint8_t)~_BV(IO_BIT);
  RstLow();
  PowerOn();
  Clock(true);
  // SCK was not low all the while: a positive RESET pulse.
  if (wasPowered) AvrResetPulse();
  avrEnabled = AvrSync();
  return avrEnabled;
}

// Writes one byte and waits until it is programmed: by data polling, reading the location
// until it gives the value back (at most the full time `wait`), or, for a value the chip's
// own polling values hide, the full time. A value equal to the address's low byte takes
// the full time too: a chip that does not answer a read (lock mode 3) shifts that byte
// back out. A location that reads the value before the write is not written at all (an
// erased one holds 0xFF already): no programming cycle, no wait; a value equal to the
// address's low byte is written all the same, for the same reason. True when the byte
// reads back.
static bool AvrProgramByte(uint8_t write, uint8_t read, uint16_t address, uint8_t value,
                           uint32_t wait, bool pollable) {
  const uint8_t hi = (uint8_t)(address >> 8), lo = (uint8_t)address;
  if (value != lo && AvrInstruction(read, hi, lo, 0, 0) == value) return true;
  AvrInstruction(write, hi, lo, value, 0);
  const uint32_t end = Now() + wait;
  if (pollable && value != lo) {
    for (;;) {
      const uint32_t next = Now() + AVR_POLL_STEP;
      if ((int32_t)(next - end) >= 0) break;
      WaitUntil(next);
      if (AvrInstruction(read, hi, lo, 0, 0) == value) return true;
    }
  }
  WaitUntil(end);
  return AvrInstruction(read, hi, lo, 0, 0) == value;
}

// ---- The card's I/O line: 8 data bits, 2 stop bits, one ETU = 372 card clocks ----

static uint32_t EtuEdge(uint32_t t0, uint8_t halfBits) {
  return t0 + ((uint32_t)halfBits * ETU_QUARTER_CYCLES) / 8;
}

// Waits until `t` (less than 2 ms away) and returns with the interrupts disabled, to the
// few cycles of the last loop: the wait sleeps and spins up to EDGE_LEAD before `t`, then
// spins on the timer's low half with nothing to interrupt it, so that what the caller does
// next happens at `t` whatever interrupt came before. (Holding the interrupts off for 40 us
// loses no host byte: the UART keeps two while a third arrives, 87 us each.)
#define EDGE_LEAD 640
static void ReachExactly(uint32_t t) {
  cli();
  if ((int32_t)(t - Now()) > EDGE_LEAD) {
    WaitUntil(t - EDGE_LEAD);
    cli();
  }
  const uint16_t lo = (uint16_t)t;
  while ((int16_t)(TCNT1 - lo) < 0) {
  }
}

// The box's own character: every edge a whole number of bits after the start edge.
static void IoSend(uint8_t c) {
  uint16_t frame = (uint16_t)((uint16_t)c << 1) | 0x600;  // start 0, data, two stop 1s
  cli();  // no interrupt between the start edge's time and the spin that reaches it
  const uint32_t t0 = Now() + 320;
  for (uint8_t k = 0; k < 11; ++k) {
    const bool one = frame & 1;
    frame >>= 1;
    ReachExactly(EtuEdge(t0, (uint8_t)(2 * k)));
    if (one) {
      DDRB &= (uint8_t)~_BV(IO_BIT);
    } else {
      DDRB |= _BV(IO_BIT);
    }
    sei();
  }
  WaitUntil(EtuEdge(t0, 22));
}

#define IO_HOST -1
#define IO_TIMEOUT -2

// What ends a wait for the card's next character on the host's side: nothing, any host byte,
// or only a host byte that came after a pause (the host's next command after it gave up on
// a card EEPROM write whose data it sends ahead).
#define HOST_NONE 0
#define HOST_ANY 1
#define HOST_AFTER_PAUSE 2

// Called with interrupts disabled.
static bool HostEnds(uint8_t ends) {
  if (ends == HOST_NONE || rxHead == rxTail) return false;
  if (ends == HOST_ANY) return true;
  return rxGaps != 0;
}

static volatile uint32_t ioFallAt;  // when the pin-change interrupt saw the line change
static volatile uint8_t ioChanged;

ISR(PCINT0_vect) {
  ioFallAt = Now();
  ioChanged = 1;
}

// The next character from the card, sampled in each bit's middle, each sample taken at its
// time from the start edge to the cycles of ReachExactly (the start edge's own time is the
// pin-change interrupt's: a host byte's interrupt under way may make it up to 12 % of a bit
// late); returns as soon as its first stop bit is sampled. Gives up with IO_HOST when a host
// byte of the kind `hostEnds` names is waiting or with IO_TIMEOUT at `deadline` (if
// `timed`), but only while the line idles.
static int16_t IoReceive(uint8_t hostEnds, bool timed, uint32_t deadline) {
  PCMSK0 = _BV(PCINT0);
  for (;;) {
    // Sleeps until the line falls (the pin-change interrupt notes when), a host byte comes
    // or the deadline passes.
    uint32_t t0;
    for (;;) {
      cli();
      ioChanged = 0;
      PCIFR = _BV(PCIF0);
      PCICR = _BV(PCIE0);
      if (!(PINB & _BV(IO_BIT))) {
        t0 = Now();
        break;
      }
      if (HostEnds(hostEnds)) {
        sei();
        PCICR = 0;
        return IO_HOST;
      }
      if (timed && Reached(deadline)) {
        sei();
        PCICR = 0;
        return IO_TIMEOUT;
      }
      SleepOnce(timed ? deadline : Now() + 0x10000000UL);
      cli();
      if (ioChanged && !(PINB & _BV(IO_BIT))) {
        t0 = ioFallAt;
        break;
      }
      sei();
    }
    PCICR = 0;
    sei();
    ReachExactly(EtuEdge(t0, 1));
    const bool glitch = PINB & _BV(IO_BIT);
    sei();
    if (glitch) continue;  // a glitch, not a start bit
    uint8_t v = 0;
    for (uint8_t k = 1; k <= 8; ++k) {
      ReachExactly(EtuEdge(t0, (uint8_t)(2 * k + 1)));
      const uint8_t pins = PINB;
      sei();
      v >>= 1;
      if (pins & _BV(IO_BIT)) v |= 0x80;
    }
    WaitUntil(EtuEdge(t0, 19));  // the first stop bit; a framing error is passed on
    return v;
  }
}

static uint16_t streamCount;

// Drops the host bytes of a card EEPROM write that ended early, sent ahead as its data, up to
// the host's next command: the first byte after a pause, left to be obeyed.
static void SkipAhead(void) {
  for (;;) {
    bool gap;
    const uint8_t b = HostByte(&gap);
    if (gap) {
      pushedBack = b;
      return;
    }
  }
}

static void CardStream(bool write) {
  if (!running) return;  // no loader runs: nothing answers
  WaitUntil(resetReleasedAt + LOADER_START);
  IoSend(write ? 'W' : 'R');
  IoSend((uint8_t)streamCount);
  IoSend((uint8_t)(streamCount >> 8));
  if (!write) {
    for (uint16_t i = 0; i < streamCount; ++i) {
      const int16_t c = IoReceive(HOST_ANY, false, 0);
      if (c < 0) return;  // the host has moved on
      Put((uint8_t)c);
    }
    return;
  }
  // Every host byte after 'e' is the next data byte, whenever it comes: a host may send
  // them ahead of the loader's requests, and each '2' is answered from the ring at once.
  bool ahead = false;
  for (uint16_t i = 0; i < streamCount; ++i) {
    const int16_t c = IoReceive(HOST_AFTER_PAUSE, false, 0);
    if (c < 0) {
      SkipAhead();  // the host gave up; its byte after the pause is its next command
      return;
    }
    Put((uint8_t)c);
    if (c != '2') {  // 'E' or anything else ends the write
      if (ahead) SkipAhead();
      return;
    }
    cli();
    if (rxHead != rxTail) ahead = true;  // the data came before its request
    sei();
    bool gap;
    IoSend(HostByte(&gap));
  }
  // The loader's end mark comes when the last page is committed; it is not relayed, and
  // the host's next command waits for it.
  IoReceive(HOST_NONE, true, Now() + COMMIT_WAIT);
}

// ---- The fast exchange: 'D' and 'E' (docs/card-io.md, "The fast exchange") ----
//
// At 32 card clocks a bit (143.03 box cycles) an interrupt's entry, or one under way, is a
// large part of a bit. From the end of the count on, the interrupts are held off for the
// whole exchange: the host link's UART, the timer's overflow and the card's start edges are
// polled. Timer1's input capture on PB0 (ICP1) stamps each falling edge of the I/O line in
// hardware, so the start edge's time is exact however late the polling sees it; each
// sample and each edge of the box's own characters is then reached to the cycle
// (SampleAt, OutAt).

// The fast bit's edges and middles in box cycles after the start edge: edge k of a frame
// (k = 0 the start bit, 11 the end of the second stop bit) and the middle of bit k.
static uint16_t fastEdge[12];
static uint16_t fastMiddle[10];

// A ServiceStep is begun only while more than this is left before a fine spin's target:
// within frames whose bits are long enough (fastLong), and in a sent frame's stop bits.
#define SERVICE_ROOM 240
static bool fastLong;

static void FastBitTime(uint8_t clocks) {
  // One bit in 1/256 box cycles: clocks * F_CPU * 256 / CARD_CLOCK_HZ, rounded.
  const uint32_t bit =
      (uint32_t)(((uint64_t)clocks * F_CPU * 256 + CARD_CLOCK_HZ / 2) / CARD_CLOCK_HZ);
  for (uint8_t k = 0; k < 12; ++k) fastEdge[k] = (uint16_t)((k * bit + 128) >> 8);
  fastLong = fastEdge[1] >= SERVICE_ROOM + 60;
  for (uint8_t k = 0; k < 10; ++k) fastMiddle[k] = (uint16_t)(((2 * k + 1) * bit / 2 + 128) >> 8);
}

// What the polling does for the interrupts: a host byte the UART has into the ring, the
// timer's overflow into the clock's high half, the next queued byte into the UART. The
// UART keeps two received bytes and a third in its shift register (85 us each), so the
// ring loses none while the polling comes at least every 255 us: once a fast frame of up
// to 84 card clocks a bit (98 us at 32, 197 us at 64), within each bit of longer ones.
// ServiceStep takes one byte and lasts up to about 200 cycles; false when there was none.
static __attribute__((noinline)) void FastRxTake(void) { RxTake(true); }

static bool ServiceStep(void) {
  const bool took = UCSR0A & _BV(RXC0);
  if (took) FastRxTake();
  FastNow();
  const uint8_t t = txTail;
  if (t != txHead && (UCSR0A & _BV(UDRE0))) {
    UDR0 = txBuf[t];
    txTail = (t + 1) & (TX_SIZE - 1);
  }
  return took;
}

static void Service(void) {
  while (ServiceStep()) {
  }
}

// The spin of OutAt and SampleAt: reads TCNT1 every 8 cycles until it has reached `t`, then
// waits out the 0 to 7 cycles the last read came after `t`, so that what follows happens
// exactly FINE_CYCLES after `t` (the instruction set's cycle counts). A `t` already past
// goes straight on.
#define FINE_CYCLES 28
#define FINE_SPIN                 \
  "1: lds %[lo], 0x84\n\t"        \
  "lds %[hi], 0x85\n\t"           \
  "sub %[lo], %A[t]\n\t"          \
  "sbc %[hi], %B[t]\n\t"          \
  "brmi 1b\n\t"                   \
  "tst %[hi]\n\t"                 \
  "brne 4f\n\t"                   \
  "cpi %[lo], 8\n\t"              \
  "brsh 4f\n\t"                   \
  "com %[lo]\n\t"                 \
  "sbrs %[lo], 0\n\t"             \
  "rjmp 2f\n\t"                   \
  "rjmp .+0\n\t"                  \
  "2: sbrs %[lo], 1\n\t"          \
  "rjmp 3f\n\t"                   \
  "rjmp .+0\n\t"                  \
  "nop\n\t"                       \
  "3: sbrs %[lo], 2\n\t"          \
  "rjmp 4f\n\t"                   \
  "rjmp .+0\n\t"                  \
  "rjmp .+0\n\t"                  \
  "nop\n\t"                       \
  "4:\n\t"

static inline __attribute__((always_inline)) void ServiceUntil(uint16_t t) {
  if (!fastLong) return;
  while ((int16_t)(t - TCNT1) > SERVICE_ROOM) ServiceStep();
}

// DDRB := ddr at exactly FINE_CYCLES after TCNT1 reaches t.
static inline __attribute__((always_inline)) void OutAt(uint16_t t, uint8_t ddr) {
  ServiceUntil(t);
  uint8_t lo, hi;
  __asm__ volatile(FINE_SPIN "out %[ddrb], %[v]\n\t"
                   : [lo] "=&d"(lo), [hi] "=&r"(hi)
                   : [t] "r"(t), [v] "r"(ddr), [ddrb] "I"(_SFR_IO_ADDR(DDRB))
                   : "cc");
}

// PINB at exactly FINE_CYCLES after TCNT1 reaches t.
static inline __attribute__((always_inline)) uint8_t SampleAt(uint16_t t) {
  ServiceUntil(t);
  uint8_t lo, hi, v;
  __asm__ volatile(FINE_SPIN "in %[v], %[pinb]\n\t"
                   : [lo] "=&d"(lo), [hi] "=&r"(hi), [v] "=r"(v)
                   : [t] "r"(t), [pinb] "I"(_SFR_IO_ADDR(PINB))
                   : "cc");
  return v;
}

// A fast frame whose start edge comes at `t0` + FINE_CYCLES, or as soon as it can if that
// is past; returns the time at which the next may start (the end of its second stop bit).
static uint16_t FastSend(uint8_t c, uint16_t t0) {
  const uint8_t released = DDRB & (uint8_t)~_BV(IO_BIT), pulled = released | _BV(IO_BIT);
  const uint16_t soonest = TCNT1 + 64;
  if ((int16_t)(t0 - soonest) < 0) t0 = soonest;
  uint16_t frame = (uint16_t)((uint16_t)c << 1) | 0x200;  // start 0, data, the stop 1
  for (uint8_t k = 0; k < 10; ++k) {
    OutAt(t0 + fastEdge[k], (frame & 1) ? released : pulled);
    frame >>= 1;
  }
  // The stop bits leave room for one byte of the host link (back to back frames get no
  // other): the UART keeps three, and a chunk of 16 frames at 32 clocks a bit lasts as long
  // as 18 host bytes.
  ServiceStep();
  return t0 + fastEdge[11];
}

// The next fast character from the card, as IoReceive at 372 clocks: each bit sampled in
// its middle counted from the start edge's capture, back as soon as the first stop bit is
// sampled; IO_HOST or IO_TIMEOUT while the line idles.
static int16_t FastReceive(uint8_t hostEnds, bool timed, uint32_t deadline) {
  for (;;) {
    // One piece of work at a time between looks at the capture flag, the longest a host
    // byte into the ring (about 140 cycles): a start edge that comes meanwhile is seen in
    // time for its first data bit's sample (1.5 bits on, 214 cycles at 32 clocks), and
    // long before the character's next falling edge (two bits on) overwrites the capture.
    while (!(TIFR1 & _BV(ICF1))) {
      if (UCSR0A & _BV(RXC0)) {
        FastRxTake();
        continue;
      }
      ServiceStep();
      if (TIFR1 & _BV(ICF1)) break;
      if (HostEnds(hostEnds)) return IO_HOST;
      if (timed && Reached(deadline)) return IO_TIMEOUT;
    }
    const uint16_t t0 = ICR1 - FINE_CYCLES;
    // The start bit's middle, if the polling saw the edge in time for it: a glitch is high.
    const bool inTime = (int16_t)(t0 + fastMiddle[0] - TCNT1) > 16;
    if (inTime && (SampleAt(t0 + fastMiddle[0]) & _BV(IO_BIT))) {
      TIFR1 = _BV(ICF1);
      continue;
    }
    uint8_t v = 0;
    for (uint8_t k = 1; k <= 8; ++k) {
      const uint8_t pins = SampleAt(t0 + fastMiddle[k]);
      v >>= 1;
      if (pins & _BV(IO_BIT)) v |= 0x80;
    }
    SampleAt(t0 + fastMiddle[9]);  // the first stop bit; a framing error is passed on
    TIFR1 = _BV(ICF1);             // the data bits' falling edges
    return v;
  }
}

// A byte for the host while the interrupts are held off.
static void FastPut(uint8_t b) {
  if (txHead == txTail && (UCSR0A & _BV(UDRE0))) {
    UDR0 = b;
    return;
  }
  const uint8_t next = (txHead + 1) & (TX_SIZE - 1);
  while (next == txTail) Service();
  txBuf[txHead] = b;
  txHead = next;
}

// Interrupts off, the clock counted by the polling.
static void FastBegin(void) {
  cli();
  const uint16_t lo = TCNT1;
  if (TIFR1 & _BV(TOV1)) {
    if (lo < 0x8000) ++clockHigh;  // before `lo`; one after it FastNow counts
    TIFR1 = _BV(TOV1);
  }
  fastLastLo = lo;
  fastClock = true;
}

// The interrupts back: the overflow interrupt counts from here on (a wrap just now is
// counted once, by FastNow or by it), and what is still queued for the host goes out by the
// transmit interrupt.
static void FastEnd(void) {
  FastNow();
  TIFR1 = _BV(TOV1);
  const uint16_t lo = TCNT1;
  if (lo < fastLastLo && !(TIFR1 & _BV(TOV1))) ++clockHigh;
  fastClock = false;
  if (txHead != txTail) UCSR0B |= _BV(UDRIE0);
  sei();
}

#define FAST_CHUNK 16

static void FastStream(bool write, uint8_t clocks) {
  if (!running) return;  // no loader runs: nothing answers
  FastBitTime(clocks);
  WaitUntil(resetReleasedAt + LOADER_START);
  IoSend(write ? 'w' : 'r');
  IoSend((uint8_t)streamCount);
  IoSend((uint8_t)(streamCount >> 8));  // returns at the end of its second stop bit
  FastBegin();
  UCSR0B &= (uint8_t)~_BV(UDRIE0);  // the polling feeds the UART
  TIFR1 = _BV(ICF1);                // the box's own edges
  if (!write) {
    // The n cells and the two check bytes, each relayed as it comes; any host byte ends it.
    for (uint32_t i = 0; i < (uint32_t)streamCount + 2; ++i) {
      const int16_t c = FastReceive(HOST_ANY, false, 0);
      if (c < 0) break;
      FastPut((uint8_t)c);
    }
    FastEnd();
    return;
  }
  // Every host byte after 'E' is the next data byte, whenever it comes: the host sends the
  // first two chunks ahead, and the next one after each '2' it reads.
  for (uint16_t left = streamCount; left > 0;) {
    const int16_t c = FastReceive(HOST_AFTER_PAUSE, false, 0);
    if (c >= 0) FastPut((uint8_t)c);
    if (c != '2') {
      // The host gave up (its byte after the pause is its next command), or the loader
      // ended the write early: the bytes sent ahead are dropped up to that command.
      FastEnd();
      SkipAhead();
      return;
    }
    const uint8_t chunk = left < FAST_CHUNK ? (uint8_t)left : FAST_CHUNK;
    uint16_t t = TCNT1;
    for (uint8_t k = 0; k < chunk; ++k) {
      bool gap;
      if (rxHead == rxTail) {
        // Not here yet: after a long wait the last frame is long over (and `t` too far
        // back for 16 bits), and the byte goes as soon as it can.
        const uint32_t asked = Now();
        while (rxHead == rxTail) Service();
        if (Now() - asked > 10000) t = TCNT1;
      }
      const uint8_t b = TakeHostByte(&gap);
      if (gap) {
        // The host sends a chunk's bytes together: one after a pause in the middle of it
        // comes from a host that gave up, and is its next command. The loader, left
        // waiting for the rest, is reset by it (the host's 'b').
        pushedBack = b;
        FastEnd();
        return;
      }
      t = FastSend(b, t);
    }
    OutAt(t, DDRB);  // to the end of the last one's second stop bit
    TIFR1 = _BV(ICF1);
    left -= chunk;
  }
  // The loader's end mark once the last page is committed: not relayed, and the host's
  // next command waits for it.
  FastReceive(HOST_NONE, true, Now() + COMMIT_WAIT);
  FastEnd();
}

// ---- Emulations ----

// The card powered, clocked and out of reset, and every host byte sent to it as a
// character on the I/O line, every character from it sent to the host; until switched off.
static void Bridge(void) {
  StopCard();
  PowerOn();
  Clock(true);
  WaitCycles(MS(10));
  RstRelease();
  for (;;) {
    const int16_t c = IoReceive(HOST_ANY, false, 0);
    if (c == IO_HOST) {
      bool gap;
      IoSend(HostByte(&gap));
    } else {
      Put((uint8_t)c);
    }
  }
}

static void Deaf(void) {
  PowerOff();
  for (;;) {
    bool gap;
    HostByte(&gap);
  }
}

// ---- Commands ----

// Words read ahead for the next 'l' and 't'; any other command drops them.
static bool picNextValid, avrNextValid;
static uint16_t picNext, avrNext, avrNextAddress;

static uint16_t AvrReadFlash(uint16_t address) {
  const uint8_t hi = (uint8_t)(address >> 8), lo = (uint8_t)address;
  const uint8_t l = AvrInstruction(0x20, hi, lo, 0x00, 0);
  return (uint16_t)(l | (uint16_t)AvrInstruction(0x28, hi, lo, 0x00, 0) << 8);
}

// Whether the receive interrupt has answered the command just taken (see fastCommand).
static bool TakeFastAnswer(void) {
  const bool answered = fastAnswered;
  fastAnswered = 0;
  return answered;
}

// Lets the receive interrupt answer the next command itself if it is an 'l' or a 't' whose
// word is read ahead already.
static void ArmFastAnswer(void) {
  uint16_t w;
  uint8_t c;
  if (avrNextValid && avrNextAddress == avrAddress) {
    w = avrNext;
    c = 't';
  } else if (picNextValid) {
    w = picNext;
    c = 'l';
  } else {
    return;
  }
  fastAnswer[0] = (uint8_t)w;
  fastAnswer[1] = (uint8_t)(w >> 8);
  fastCommand = c;
}

static void Command(uint8_t c) {
  uint8_t b;
  uint16_t w;
  // The word an 'l' read ahead is the one at the address an 'm' after it writes.
  const bool picHeldKnown = picNextValid;
  if (c != 'l') picNextValid = false;
  if (c != 't') avrNextValid = false;
  switch (c) {
    case 'a':
      StopCard();
      PowerOn();
      Put(ACK);
      return;
    case 'b':
      PowerOff();
      Put(ACK);
      return;
    case 'c':
      Put((PIND & _BV(SWITCH_BIT)) ? 0x00 : 0x01);
      return;
    case 'd':
      CardStream(false);
      return;
    case 'e':
      CardStream(true);
      return;
    case 'D':
    case 'E':
      // The bit time in card clocks: 16 to 255, any other value is no command.
      if (!Argument(&b) || b < 16) return;
      FastStream(c == 'E', b);
      return;
    case 'f':
      for (const char* p = BOARD_TEXT; *p != '\0'; ++p) Put((uint8_t)*p);
      return;
    case 'g':
      if (!Argument16(&streamCount)) return;
      Put(ACK);
      return;
    case 'h':
      if (!Argument(&picDelay)) return;
      Put(ACK);
      return;
    case 'i':
      PORTB |= _BV(LED_BIT);
      Put(ACK);
      return;
    case 'j':
      PORTB &= (uint8_t)~_BV(LED_BIT);
      Put(ACK);
      return;
    case 'A':
      if (!Argument16(&avrAddress)) return;
      Put(ACK);
      return;
    case 'G':
      Clock(true);
      Put(ACK);
      return;
    case 'I':
      RstRelease();
      resetReleasedAt = Now();
      running = powered && clockOn;
      Put(ACK);
      return;

    case 'k':
      StopCard();
      Clock(false);
      PORTB &= (uint8_t)~(_BV(PGC_BIT) | _BV(IO_BIT));
      DDRB |= _BV(PGC_BIT) | _BV(IO_BIT);
      PowerOn();
      PicEnter();
      PicIdentify();
      Put(ACK);
      return;
    case 'l':
      if (!TakeFastAnswer()) PutWord(picNextValid ? picNext : PicRead(kPicReadProgram));
      PicCommand(kPicIncrement);
      // The next word while the answer goes out (a read leaves the address alone): the
      // host's next 'l' finds it ready.
      picNext = PicRead(kPicReadProgram);
      picNextValid = true;
      return;
    case 'm':
      if (!Argument16(&w)) return;
      // A word the cell holds already gets no programming cycle. The host's 'm' comes after
      // an 'l', whose read-ahead is that cell; else Read Data, which leaves the address
      // where it is, as Load Data and Begin Programming would.
      if ((picHeldKnown ? picNext : PicRead(kPicReadProgram)) == (w & 0x3FFF)) return;
      PicLoad(kPicLoadProgram, w);
      PicProgramCycle();
      return;
    case 'n':
      Put((uint8_t)PicRead(kPicReadData));
      PicCommand(kPicIncrement);
      return;
    case 'o':
      if (!Argument(&b)) return;
      if ((uint8_t)PicRead(kPicReadData) == b) return;  // holds it already, as 'm'
      PicLoad(kPicLoadData, b);
      PicProgramCycle();
      return;
    case 'p':
      PicLoad(kPicLoadConfig, 0x3FFF);
      for (uint8_t i = 0; i < 8; ++i) {
        PutWord(PicRead(kPicReadProgram));
        PicCommand(kPicIncrement);
      }
      return;
    case 'q':
      for (uint8_t i = 0; i < 8; ++i) {
        if (!Argument16(&w)) return;
        if (i == 0) {
          PicLoad(kPicLoadConfig, w);
          PicProgramCycle();
        } else if (i < 4 || i == 7) {
          PicLoad(kPicLoadProgram, w);
          PicProgramCycle();
        }
        PutWord(PicRead(kPicReadProgram));
        PicCommand(kPicIncrement);
      }
      return;
    case 'r':
      PicEraseAll();
      Put(ACK);
      return;

    case 's':
      Put(AvrEnable() ? ACK : 0x00);
      return;
    case 't':
      if (!TakeFastAnswer()) {
        PutWord(avrNextValid && avrNextAddress == avrAddress ? avrNext : AvrReadFlash(avrAddress));
      }
      ++avrAddress;
      // The next word while the answer goes out: the host's next 't' finds it ready.
      avrNext = AvrReadFlash(avrAddress);
      avrNextAddress = avrAddress;
      avrNextValid = true;
      return;
    case 'u': {
      if (!Argument16(&w)) return;
      // An erased flash byte is 0xFF already, and programming 0xFF changes nothing: it is
      // not even read. A byte that holds its value is read, not written (AvrProgramByte).
      // While a byte programs the flash reads 0x7F: that value takes the full time.
      bool took = avrEnabled;
      for (uint8_t high = 0; high < 2; ++high) {
        const uint8_t v = high ? (uint8_t)(w >> 8) : (uint8_t)w;
        if (v == 0xFF) continue;
        took &= AvrProgramByte(high ? 0x48 : 0x40, high ? 0x28 : 0x20, avrAddress, v,
                               AVR_FLASH_WAIT, v != 0x7F);
      }
      ++avrAddress;
      Put(took ? ACK : 0x00);
      return;
    }
    case 'v': {
      const uint8_t v = AvrInstruction(0xA0, (uint8_t)(avrAddress >> 8), (uint8_t)avrAddress, 0, 0);
      ++avrAddress;
      Put(v);
      return;
    }
    case 'w': {
      if (!Argument(&b)) return;
      // While a byte programs the EEPROM reads P1, then P2 (0x80 / 0x7F on the AT90S8515,
      // 0x00 / 0xFF on other AVRs): those values, and 0xFF, take the full time.
      const bool pollable = b != 0x00 && b != 0xFF && b != 0x7F && b != 0x80;
      const bool took =
          AvrProgramByte(0xC0, 0xA0, avrAddress, b, AVR_EEPROM_WAIT, pollable) && avrEnabled;
      ++avrAddress;
      Put(took ? ACK : 0x00);
      return;
    }
    case 'x':
      for (uint8_t i = 0; i < 3; ++i) Put(AvrInstruction(0x30, 0x00, i, 0x00, 0));
      return;
    case 'y':
      if (!Argument(&b)) return;
      AvrInstruction(0xAC, (uint8_t)(0xF9 | (b & 0x06)), 0x00, 0x00, 0);
      WaitCycles(AVR_LOCK_WAIT);
      Put(ACK);
      return;
    case 'z':
      // After Chip Erase the chip takes writes again only after a RESET pulse and a new
      // Programming Enable.
      AvrInstruction(0xAC, 0x80, 0x00, 0x00, 0);
      WaitCycles(AVR_ERASE_WAIT);
      AvrResetPulse();
      avrEnabled = AvrSync();
      Put(ACK);
      return;

    case '1':
    case '2':
      Deaf();
      return;
    case '3':
      Bridge();
      return;
    default:
      return;  // not a command: ignored
  }
}

int main(void) {
  // Card lines released, RST held low, no Vcc; the switch input pulled up.
  PORTB = 0;
  DDRB = _BV(LED_BIT) | _BV(BUSY_BIT);
  PORTD = _BV(SWITCH_BIT) | _BV(RST_BIT);
  DDRD = _BV(VCC_BIT) | _BV(VPP_BIT) | _BV(CLK_BIT) | _BV(RST_BIT);

  // INT0 (the switch's pin) is not used; edge sense keeps it from watching a low level.
  EICRA = _BV(ISC01) | _BV(ISC11);
  TCCR1A = 0;
  TCCR1B = _BV(CS10);
  TCCR0A = _BV(WGM01);  // CTC, a match every 32 counts: 256 cycles
  OCR0A = 31;
  TCCR2A = _BV(WGM21);  // CTC
  TIMSK1 = _BV(TOIE1);

  UCSR0A = _BV(U2X0);  // before the divisor, so that the rate is set from both at once
  UBRR0 = HOST_UBRR;
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);

  set_sleep_mode(SLEEP_MODE_IDLE);
  rxLastAt = 0;
  sei();
  for (;;) {
    uint8_t c;
    if (pushedBack >= 0) {
      c = (uint8_t)pushedBack;
      pushedBack = -1;
    } else {
      bool gap;
      ArmFastAnswer();
      c = HostByte(&gap);
    }
    Command(c);
  }
}
