// Faults the virtual programmer box shows on demand. Host bytes are counted from 1: every
// byte the host sends (commands, arguments, stream data) counts, from the moment the box
// was made (Box::hostBytes() tells how many came so far). A count of 0 switches a fault off.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tarvik::sim {

struct Faults {
  // From host byte k on, the box answers nothing at all (it still obeys the commands).
  uint64_t silentFromHostByte = 0;
  // The first answer byte to host byte k is replaced by `wrongAnswerValue`, or by its
  // complement when no value is given.
  uint64_t wrongAnswerAtHostByte = 0;
  std::optional<uint8_t> wrongAnswerValue;
  // The answer to host byte k comes `lateByNs` later than it would (past the host's 500 ms).
  uint64_t lateAnswerAtHostByte = 0;
  uint64_t lateByNs = 600000000;
  // `strayBytes` arrive just before the answer to host byte k.
  uint64_t strayBytesAtHostByte = 0;
  std::vector<uint8_t> strayBytes = {0x55};
  // The card-presence answer to 'c', in place of 0 or 1.
  std::optional<uint8_t> presenceAnswer;
  // The loader's request for data byte k of a card EEPROM write (counted from 1 in each
  // write stream: one at a time the k-th request, in the fast exchange the request whose 16
  // bytes hold byte k) reaches the host as `badRequestValue` in place of '2'; the box then
  // leaves the stream.
  uint32_t badRequestAt = 0;
  uint8_t badRequestValue = '1';
  // Bytes of a card EEPROM read stream (by position from 0, i.e. EEPROM address) that reach
  // the host XORed with `flipMask`; the EEPROM itself is unchanged.
  std::set<uint32_t> flippedEepromBytes;
  uint8_t flipMask = 0xFF;
  // The flips hit only the first k read streams since the box was made (0: every one), as a
  // line that flips a bit now and then. A fast read's check bytes follow its cells, at
  // positions n and n + 1.
  uint32_t flippedReadStreams = 0;
  // A noisy line: an unasked `noiseByte` reaches the host every `noiseEveryNs` of virtual
  // time, the first one a period after the next host byte.
  uint64_t noiseEveryNs = 0;
  uint8_t noiseByte = 0xA5;
  // The card runs the scripted loader stand-in even when a core could run its program.
  bool scriptedLoader = false;
};

}  // namespace tarvik::sim
