// The box in its pin-level mode against the abstract one: the same host bytes get the same
// answer bytes on every card type, whatever the box does at the contacts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/box/box.h"

namespace tarvik::sim {
namespace {

constexpr uint64_t kMs = 1000000;

// Host messages, each sent at once; the answers to each are collected before the next.
const std::vector<std::vector<uint8_t>> kScript = {{'f'},
                                                   {'c'},
                                                   {'i'},
                                                   {'k'},
                                                   {'l'},
                                                   {'l'},
                                                   {'n'},
                                                   {'h', 155},
                                                   {'m', 0x34, 0x12},
                                                   {'l'},
                                                   {'m', 0xFF, 0xFF},
                                                   {'l'},
                                                   {'k'},
                                                   {'l'},
                                                   {'l'},
                                                   {'o', 0x5A},
                                                   {'n'},
                                                   {'p'},
                                                   {'q', 0x11, 0x00},
                                                   {0x22, 0x00},
                                                   {0x33, 0x00},
                                                   {0x44, 0x00},
                                                   {0x55, 0x00},
                                                   {0x66, 0x00},
                                                   {0x77, 0x00},
                                                   {0xF1, 0x3F},
                                                   {'p'},
                                                   {'b'},
                                                   {'k'},
                                                   {'l'},
                                                   {'r'},
                                                   {'k'},
                                                   {'l'},
                                                   {'n'},
                                                   {'p'},
                                                   {'b'},
                                                   {'s'},
                                                   {'A', 0x02, 0x00},
                                                   {'t'},
                                                   {'u', 0x34, 0x12},
                                                   {'A', 0x02, 0x00},
                                                   {'t'},
                                                   {'t'},
                                                   {'v'},
                                                   {'w', 0xA5},
                                                   {'A', 0x02, 0x00},
                                                   {'v'},
                                                   {'x'},
                                                   {'y', 0xFD},
                                                   {'u', 0x00, 0x00},
                                                   {'A', 0x00, 0x00},
                                                   {'t'},
                                                   {'y', 0x00},
                                                   {'t'},
                                                   {'v'},
                                                   {'x'},
                                                   {'z'},
                                                   {'s'},
                                                   {'x'},
                                                   {'t'},
                                                   {'a'},
                                                   {'G'},
                                                   {'I'},
                                                   {'I'},
                                                   {'g', 0x00, 0x00},
                                                   {'d'},
                                                   {'b'},
                                                   {'j'}};

std::vector<std::vector<uint8_t>> Answers(int cardIndex, std::optional<CardCpu> cpu, bool pinLevel,
                                          uint64_t* faults = nullptr) {
  Box box;
  box.insertCard(MakeCard(cardIndex, cpu));
  box.setPinLevel(pinLevel);
  box.card()->chip.program()[1] = 0x0ABC;
  box.card()->chip.data()[1] = 0x3C;
  std::vector<std::vector<uint8_t>> out;
  uint64_t t = 0;
  for (const auto& message : kScript) {
    for (uint8_t b : message) box.hostByte(b, t);
    std::vector<uint8_t> got;
    uint64_t last = t;
    uint8_t b = 0;
    uint64_t at = 0;
    // Every answer byte, each within the host's 500 ms of the one before.
    while (box.answer(b, at, last + 500 * kMs)) {
      got.push_back(b);
      last = at;
    }
    t = got.empty() ? t + 200 * kMs : last + 1000;
    out.push_back(got);
  }
  if (faults != nullptr) *faults = box.pinFaults();
  return out;
}

TEST(PinLevelBox, AnswersEveryCommandAsTheAbstractBoxDoes) {
  for (int index = 0; index < 13; ++index) {
    for (auto cpu :
         index == 8 ? std::vector<std::optional<CardCpu>>{CardCpu::At90S2323, CardCpu::At90S2343}
                    : std::vector<std::optional<CardCpu>>{std::nullopt}) {
      SCOPED_TRACE("card " + std::to_string(index));
      const auto abstract = Answers(index, cpu, false);
      uint64_t faults = 0;
      const auto pins = Answers(index, cpu, true, &faults);
      // The box kept every rule of the chip's documents at the contacts.
      EXPECT_EQ(faults, 0u);
      ASSERT_EQ(abstract.size(), pins.size());
      for (size_t i = 0; i < abstract.size(); ++i) {
        EXPECT_EQ(pins[i], abstract[i]) << "message " << i << " '" << char(kScript[i][0]) << "'";
      }
    }
  }
}

}  // namespace
}  // namespace tarvik::sim
