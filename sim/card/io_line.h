// The card's I/O line seen from the box: the box's transmitter and receiver on one
// open-drain wire shared with the card (docs/card-io.md). Time is counted in card clock
// cycles (kCardClockHz); one bit lasts `clocksPerBit` cycles (one ETU, 372).
//
// Nothing here runs per cycle. The box's frames are kept as (start cycle, byte) and their
// level is computed on demand; the card's drive is kept as a list of transitions. A core
// that runs the card asks for the line level when its program reads the pin, reports its
// own pin changes with cardDrive(), and runs in batches up to nextBoxEdge() or
// receiveDeadline() when it needs to stop exactly at a line event.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "sim/card/card_side.h"

namespace tarvik::sim {

class IoLine {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  explicit IoLine(uint32_t clocksPerBit = kClocksPerEtu);

  uint32_t clocksPerBit() const { return clocksPerBit_; }
  // The box's own bit time, which its UART derives from its own clock and which therefore
  // differs a little from the card's ETU; it times both the box's frames and its receiver.
  // Set it while nothing is queued.
  void setClocksPerBit(uint32_t clocks) { clocksPerBit_ = clocks; }
  uint64_t frameClocks() const { return uint64_t{kCardFrameBits} * clocksPerBit_; }

  // ---- Box → card ----
  // Queues one frame whose start bit begins at `earliest`, or when the box's previous
  // frame has ended if that is later. Returns the cycle at which its start bit begins.
  uint64_t boxSend(uint8_t c, uint64_t earliest);
  // A box that makes its frames itself (a box firmware's own UART): from `cycle` on it
  // pulls the line low (`level` false) or releases it, on top of any queued frames. Cycles
  // must not decrease from call to call.
  void boxDrive(uint64_t cycle, bool level);
  // The cycle at which the box's last queued frame (stop bits included) is over.
  uint64_t boxIdleFrom() const { return boxIdleFrom_; }
  // The level the box leaves on the line at `cycle` (false while it pulls the line low).
  bool boxLevel(uint64_t cycle) const;
  // The first cycle after `cycle` at which the box's level changes; kNever if none.
  uint64_t nextBoxEdge(uint64_t cycle) const;

  // ---- Card → box ----
  // From `cycle` on, the card leaves `level` on the line (false = its pin pulls it low,
  // true = released or driven high). Cycles must not decrease from call to call; a call
  // that does not change the level is ignored.
  void cardDrive(uint64_t cycle, bool level);
  // The card's own contribution at `cycle`.
  bool cardLevel(uint64_t cycle) const;
  // The wired-AND line level at `cycle`: low if either side pulls it low.
  bool level(uint64_t cycle) const { return boxLevel(cycle) && cardLevel(cycle); }

  // One character decoded from the card by the box's receiver.
  struct Frame {
    uint8_t value = 0;
    bool framingError = false;  // the stop bit sampled low
    uint64_t startCycle = 0;    // the falling edge of the start bit
  };
  // The next card frame whose stop bit was sampled by `now`, or nothing yet. The receiver
  // finds a start bit at a falling edge of the card's drive, checks the line is still low
  // half a bit later (else it was a glitch), then samples each data bit and the first stop
  // bit in its middle, on the wired-AND line. After a frame it waits for the next falling
  // edge of the card's drive.
  std::optional<Frame> receive(uint64_t now);
  // The cycle by which the receiver has a frame to give (the stop-bit sample of the first
  // pending start bit), so that a card runner can stop exactly there; kNever when the card
  // has started no frame the receiver has not yet delivered.
  uint64_t receiveDeadline() const;

  // Forgets history before `cycle` (frames and transitions nobody will ask about again).
  // Queries and cardDrive() must then use cycles ≥ `cycle`.
  void discardBefore(uint64_t cycle);
  // Power removed: the line idles, nothing queued, nothing pending.
  void reset();

 private:
  struct BoxFrame {
    uint64_t start;
    uint8_t value;
  };
  struct Edge {
    uint64_t cycle;
    bool level;
  };
  const BoxFrame* boxFrameAt(uint64_t cycle) const;
  uint64_t nextFrameEdge(uint64_t cycle) const;
  // The first card edge to low at or after `from`, or nullptr.
  const Edge* nextCardFall(uint64_t from) const;
  // The middle of the first stop bit of a frame whose start bit falls at `start`.
  uint64_t stopSampleOf(uint64_t start) const {
    return start + clocksPerBit_ / 2 + 9 * uint64_t{clocksPerBit_};
  }

  // The level a list of edges leaves at `cycle`, `before` its first edge.
  static bool LevelAt(const std::vector<Edge>& edges, bool before, uint64_t cycle);

  uint32_t clocksPerBit_;
  std::deque<BoxFrame> boxFrames_;
  bool boxDriveBefore_ = true;  // the box's own drive before the first kept edge
  std::vector<Edge> boxEdges_;  // boxDrive() changes, in time order
  uint64_t boxIdleFrom_ = 0;
  bool cardLevelBefore_ = true;  // the card's level before the first kept edge
  std::vector<Edge> cardEdges_;  // in time order, each a change of level
  uint64_t rxFrom_ = 0;          // the receiver looks for start bits at or after this cycle
};

}  // namespace tarvik::sim
