#include "sim/openbox/open_box.h"

#include <simavr/avr_ioport.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_hex.h>
#include <simavr/sim_irq.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tarvik::sim {

namespace {

// The firmware's UART runs at 16 MHz / (8 * 17) = 117647 baud: 1360 cycles a byte.
constexpr uint64_t kBoxByteCycles = 1360;
// Data-space addresses of the ports the socket watches.
constexpr int kDdrB = 0x24, kPortB = 0x25, kDdrD = 0x2A, kPortD = 0x2B;

// The firmware's start-up (clearing its memory, setting up the UART) is over by then.
constexpr uint64_t kBootCycles = 16000;

void NoSleep(avr_t*, avr_cycle_count_t) {}

avr_cycle_count_t WakeAt(avr_t*, avr_cycle_count_t, void*) {
  return 0;
}

// A stop of runUntil. simavr runs the timers that are due within the step that executes an
// instruction, and a core that sleeps then jumps to its next timer in that same step: a
// stop due in a step where the core went to sleep gets a timer one cycle later, so that the
// core lands there and not at some later timer.
int gGuard;
avr_cycle_count_t StopAt(avr_t* avr, avr_cycle_count_t, void*) {
  if (avr->state == cpu_Sleeping) avr_cycle_timer_register(avr, 1, WakeAt, &gGuard);
  return 0;
}

avr_uart_t* Uart0(avr_t* avr) {
  for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
    if (io->kind != nullptr && std::strcmp(io->kind, "uart") == 0) {
      auto* uart = reinterpret_cast<avr_uart_t*>(io);
      if (uart->name == '0') return uart;
    }
  }
  throw std::runtime_error("simavr's atmega328p has no UART 0");
}

// simavr times a byte of this UART as 11 bits; the wire carries 10 (start, 8 data, stop).
void TenBitBytes(avr_t* avr) {
  Uart0(avr)->cycles_per_byte = kBoxByteCycles;
}

void QuietUart(avr_t* avr) {
  uint32_t flags = 0;
  avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
  flags &= ~uint32_t(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
  avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
}

}  // namespace

OpenBox::OpenBox(const std::string& hexPath) {
  avr_ = avr_make_mcu_by_name("atmega328p");
  if (!avr_) throw std::runtime_error("simavr has no atmega328p");
  avr_init(avr_);
  avr_->frequency = kCpuHz;
  avr_->sleep = NoSleep;
  avr_->log = 0;
  ihex_chunk_p chunks = nullptr;
  const int n = read_ihex_chunks(hexPath.c_str(), &chunks);
  if (n <= 0) {
    avr_terminate(avr_);
    throw std::runtime_error("cannot read " + hexPath);
  }
  for (int i = 0; i < n; ++i) {
    if (chunks[i].baseaddr < 0x800000) {
      avr_loadcode(avr_, chunks[i].data, chunks[i].size, chunks[i].baseaddr);
    }
  }
  free_ihex_chunks(chunks);  // the chunks' data; the array itself is the caller's
  std::free(chunks);
  avr_->pc = 0;
  QuietUart(avr_);
  uartIn_ = avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
  avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                          OnUartOut, this);
  pinIo_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN0);
  pinMiso_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN3);
  pinSwitch_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('D'), IOPORT_IRQ_PIN2);
  applyReads();
  runUntil(kBootCycles);  // the board is up before a host can talk to it
  TenBitBytes(avr_);
}

OpenBox::~OpenBox() {
  if (avr_) avr_terminate(avr_);
}

uint64_t OpenBox::cycle() const {
  return avr_->cycle;
}

void OpenBox::hostSend(uint8_t b) {
  hostSendAt(b, avr_->cycle);
}

void OpenBox::hostSendAt(uint8_t b, uint64_t handed) {
  const uint64_t arrival =
      std::max({handed, avr_->cycle, wireFreeAt_}) + kHostByteCycles;  // its stop bit is in
  wireFreeAt_ = arrival;
  // simavr's UART raises its receive flag one of its byte times after a byte is handed to
  // it (its own model of the byte on the wire), so the byte goes to it that much earlier.
  const uint64_t handOver = arrival - kBoxByteCycles;
  toBox_.push_back({handOver, b});
  if (toBox_.size() == 1) {
    avr_cycle_timer_register(avr_, std::max<uint64_t>(handOver, avr_->cycle + 1) - avr_->cycle,
                             OnWire, this);
  }
}

avr_cycle_count_t OpenBox::OnWire(avr_t* avr, avr_cycle_count_t, void* param) {
  auto* self = static_cast<OpenBox*>(param);
  if (self->toBox_.empty()) return 0;
  avr_raise_irq(self->uartIn_, self->toBox_.front().b);
  self->toBox_.pop_front();
  self->lastArrival_ = avr->cycle + kBoxByteCycles;
  self->answerDue_ = true;
  if (self->toBox_.empty()) return 0;
  return std::max<avr_cycle_count_t>(self->toBox_.front().cycle, avr->cycle + 1);
}

void OpenBox::OnUartOut(avr_irq_t*, uint32_t value, void* param) {
  auto* self = static_cast<OpenBox*>(param);
  if (self->answerDue_) {
    self->answerDue_ = false;
    const uint64_t c = self->avr_->cycle;
    self->answerCycles_.push_back(uint32_t(c > self->lastArrival_ ? c - self->lastArrival_ : 0));
  }
  const uint64_t arrival = std::max<uint64_t>(self->avr_->cycle, self->txFreeAt_) + kBoxByteCycles;
  self->txFreeAt_ = arrival;
  self->toHost_.push_back({arrival, uint8_t(value)});
}

bool OpenBox::hostReceive(uint8_t& b, uint64_t& arrival, uint64_t cycle) {
  if (toHost_.empty() || toHost_.front().cycle > cycle) return false;
  b = toHost_.front().b;
  arrival = toHost_.front().cycle;
  toHost_.pop_front();
  return true;
}

bool OpenBox::nextToHost(uint64_t& arrival) const {
  if (toHost_.empty()) return false;
  arrival = toHost_.front().cycle;
  return true;
}

bool OpenBox::idle() const {
  // The firmware shows on PB4 whether it waits for the host.
  return avr_->state == cpu_Sleeping && toBox_.empty() && !(avr_->data[kPortB] & 0x10) &&
         Uart0(avr_)->input.read == Uart0(avr_)->input.write;
}

// The socket's next event is due. It is served here, inside simavr's own timer processing:
// when the core has just executed SLEEP, simavr goes on from the due timers straight to the
// next one in the same step, so an edge the card puts on a pin after the step would reach a
// sleeping firmware only at its next wake-up. Raised here, the pin's interrupt wakes the core
// at the edge's own cycle.
avr_cycle_count_t OpenBox::OnSocketDue(avr_t* avr, avr_cycle_count_t, void* param) {
  auto* self = static_cast<OpenBox*>(param);
  self->socket_.tick(avr->cycle);
  self->applyReads();
  const uint64_t next = self->socket_.nextEvent();
  self->armed_ = next == UINT64_MAX ? 0 : next;
  return self->armed_;
}

void OpenBox::syncPins() {
  const uint8_t* d = avr_->data;
  if (d[kPortB] == pins_.portB && d[kDdrB] == pins_.ddrB && d[kPortD] == pins_.portD) return;
  pins_.portB = d[kPortB];
  pins_.ddrB = d[kDdrB];
  pins_.portD = d[kPortD];
  socket_.pinsChanged(avr_->cycle, pins_);
  if (pinWatch_) pinWatch_(avr_->cycle, pins_);
  applyReads();
}

void OpenBox::applyReads() {
  const CardSocket::Reads r = socket_.reads();
  if (readsKnown_ && r.io == reads_.io && r.miso == reads_.miso &&
      r.switchLow == reads_.switchLow) {
    return;
  }
  // simavr puts an input pin whose PORT bit is set (the switch's internal pull-up) back high
  // at every write of its port, unless it is told what drives the pin from outside.
  avr_ioport_external_t b{}, d{};
  b.name = 'B';
  b.mask = 0x09;  // PB0 the I/O line, PB3 MISO
  b.value = (r.io ? 0x01 : 0) | (r.miso ? 0x08 : 0);
  d.name = 'D';
  d.mask = 0x04;  // PD2 the card switch
  d.value = r.switchLow ? 0x04 : 0;
  avr_ioctl(avr_, AVR_IOCTL_IOPORT_SET_EXTERNAL('B'), &b);
  avr_ioctl(avr_, AVR_IOCTL_IOPORT_SET_EXTERNAL('D'), &d);
  avr_raise_irq(pinIo_, r.io ? 1 : 0);
  avr_raise_irq(pinMiso_, r.miso ? 1 : 0);
  avr_raise_irq(pinSwitch_, r.switchLow ? 1 : 0);
  reads_ = r;
  readsKnown_ = true;
}

void OpenBox::runUntil(uint64_t target, bool stopAtByte) {
  applyReads();  // a card put in or pulled out since
  // A core that goes to sleep jumps straight to its next timer, within the same step: these
  // timers make it wake no later than the caller's target, the next byte's arrival at the
  // host and the socket's next event.
  avr_cycle_timer_register(avr_, target > avr_->cycle ? target - avr_->cycle : 1, StopAt, this);
  armed_ = 0;
  uint64_t armedByte = 0;
  while (avr_->cycle < target) {
    if (stopAtByte && !toHost_.empty()) {
      const uint64_t at = toHost_.front().cycle;
      if (at <= avr_->cycle) return;
      if (at != armedByte) {
        avr_cycle_timer_register(avr_, at - avr_->cycle, StopAt, &toHost_);
        armedByte = at;
      }
    }
    if (socket_.nextEvent() <= avr_->cycle) {
      socket_.tick(avr_->cycle);
      applyReads();
    }
    const uint64_t next = socket_.nextEvent();
    if (next != armed_ && next != UINT64_MAX) {
      avr_cycle_timer_register(avr_, next - avr_->cycle, OnSocketDue, this);
      armed_ = next;
    }
    const bool awake = avr_->state == cpu_Running;
    const uint64_t before = avr_->cycle;
    const int state = avr_run(avr_);
    ++instructions_;
    if (awake) awakeCycles_ += avr_->cycle - before;
    if (state == cpu_Done || state == cpu_Crashed) throw std::runtime_error("box firmware stopped");
    syncPins();
  }
}

void OpenBox::powerCycle() {
  avr_reset(avr_);
  QuietUart(avr_);
  toBox_.clear();
  toHost_.clear();
  wireFreeAt_ = txFreeAt_ = avr_->cycle;
  pins_ = {};
  socket_.pinsChanged(avr_->cycle, pins_);
  readsKnown_ = false;
  armed_ = 0;  // the reset dropped every cycle timer
  applyReads();
  runUntil(avr_->cycle + kBootCycles);
  TenBitBytes(avr_);
}

}  // namespace tarvik::sim
