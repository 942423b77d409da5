// The test bench of the workflow tests: a session with the scripted front on the in-process
// virtual programmer, and a fresh folder for the files the workflows write.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "files/writers.h"
#include "ops/operations.h"
#include "ops/session.h"
#include "sim/box/card_files.h"
#include "sim/sim_link.h"
#include "tests/support/recording.h"
#include "tests/support/scripted_front.h"

namespace tarvik::test {

inline std::string FreshFolder() {
  static int serial = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvik-ops-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A byte pattern that differs from the erased state and from its neighbours.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// TARVIK_PIN_LEVEL=1 in the environment runs the tests' box in its pin-level mode (the
// test programs are registered once in each mode).
inline bool PinLevelRun() {
  return std::getenv("TARVIK_PIN_LEVEL") != nullptr;
}

// TARVIK_OPEN_BOX=1 runs the tests' box in its open-box mode: the host keeps the memory
// transfers' commands in flight and uses the fast card EEPROM exchange.
inline bool OpenBoxRun() {
  return std::getenv("TARVIK_OPEN_BOX") != nullptr;
}

struct Bench {
  explicit Bench(int cardIndex) : link(cardIndex), dir(FreshFolder()) {
    link.box().setPinLevel(PinLevelRun());
    link.box().setOpenBox(OpenBoxRun());
    session.choosePort("SIM");
    session.setRescueFolder(path("rescue"));
    front.setCardSelection(cardIndex);
    session.cbxChipChange(cardIndex);
    front.clearRecord();
  }
  ~Bench() {
    // At the pins the box broke no rule of the chips' documents.
    EXPECT_EQ(link.box().pinFaults(), 0u);
    std::filesystem::remove_all(dir);
  }

  sim::Box& box() { return link.box(); }
  sim::Chip& chip() { return link.box().card()->chip; }
  sim::Eeprom24& eeprom() { return link.box().card()->eeprom; }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  Images& im() { return session.images(); }

  sim::SimLink link;
  ScriptedFront front;
  Session session{front, link};
  std::string dir;
};

// --- cards and files of the workflow tests ---------------------------------------------

// A card whose chip holds a program, data and configuration of its own (unprotected), and an
// EEPROM full of a pattern.
inline void FillPicCard(Bench& b, uint8_t seed) {
  sim::Chip& chip = b.chip();
  for (size_t i = 0; i < chip.program().size(); ++i) {
    chip.program()[i] = static_cast<uint16_t>((i * 37 + seed) & 0x3FFF);
  }
  const auto data = Pattern(chip.data().size(), seed);
  chip.data().assign(data.begin(), data.end());
  for (int i = 0; i < 4; ++i) chip.picWriteConfig(i, static_cast<uint16_t>(0x1230 + i + seed));
  // Every protection bit unprogrammed, the oscillator bits cleared: the card's own word
  // differs from the loader's.
  chip.picWriteConfig(7, static_cast<uint16_t>(PicProtectionMask(b.session.cardIndex()) | 0x2));
  const auto cells = Pattern(b.eeprom().size(), static_cast<uint8_t>(seed + 1));
  b.eeprom().cells().assign(cells.begin(), cells.end());
}

// Words as the files hold them: low byte first.
inline std::vector<uint8_t> WordsLE(const std::vector<uint16_t>& words) {
  return sim::WordBytes(words);
}

inline std::vector<uint8_t> CellsOf(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (uint8_t v : data) {
    out.push_back(v);
    out.push_back(0);
  }
  return out;
}

// Loads a PIC file and an EEPROM file through the loading actions, as the window does.
inline void LoadPicFiles(Bench& b, uint8_t seed, size_t eeBytes) {
  RecordingNotifier n;
  MemImage pm, dm, cf;
  const uint32_t words = b.session.fields().PicPmWords;
  for (uint32_t i = 0; i < words; ++i)
    pm.appendWord(static_cast<uint16_t>((i * 11 + seed) & 0x3FFF));
  for (uint32_t i = 0; i < b.session.fields().PicDmBytes; ++i) {
    dm.appendByte(static_cast<uint8_t>(i + seed));
    dm.appendByte(0);
  }
  for (int i = 0; i < 8; ++i) cf.appendWord(static_cast<uint16_t>(0x3FFF));
  cf.setWordAt(14, static_cast<uint16_t>(PicProtectionMask(b.session.cardIndex()) | 0x1));
  EXPECT_TRUE(SavePicHex(b.path("in.hex"), pm, cf, dm, n));
  WriteBytes(b.path("in.bin"), Pattern(eeBytes, seed));
  b.front.labels[static_cast<int>(Label::PicFileName)] = b.path("in.hex");
  b.front.labels[static_cast<int>(Label::EEFileName)] = b.path("in.bin");
  b.session.N5Click();
  EXPECT_TRUE(n.events.empty());
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
}

inline void FillAvrCard(Bench& b, uint8_t seed) {
  auto& program = b.chip().program();
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint16_t>(i * 0x0301 + seed);
  const auto data = Pattern(b.chip().data().size(), seed);
  b.chip().data().assign(data.begin(), data.end());
  const auto cells = Pattern(b.eeprom().size(), static_cast<uint8_t>(seed + 1));
  b.eeprom().cells().assign(cells.begin(), cells.end());
}

// What a read of `count` units yields from a memory that wraps at its end.
template <typename T>
inline std::vector<uint8_t> Wrapped(const std::vector<T>& memory, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    const T v = memory[i % memory.size()];
    out.push_back(static_cast<uint8_t>(v));
    if constexpr (sizeof(T) == 2) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Loads the three AVR files through the loading actions; with eeBytes 0 no card-EEPROM file
// is named.
inline void LoadAvrFiles(Bench& b, uint8_t seed, size_t eeBytes) {
  const CardFields& f = b.session.fields();
  std::vector<uint8_t> flash(f.AvrPmSize);  // half the flash: the rest stays erased
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 5 + seed);
  WriteBytes(b.path("in_flash.bin"), flash);
  WriteBytes(b.path("in_int.bin"), Pattern(f.AvrDmBytes, seed));
  WriteBytes(b.path("in_ext.bin"), Pattern(eeBytes, static_cast<uint8_t>(seed + 2)));
  b.front.labels[static_cast<int>(Label::AvrPmFile)] = b.path("in_flash.bin");
  b.front.labels[static_cast<int>(Label::AvrDmFile)] = b.path("in_int.bin");
  b.front.labels[static_cast<int>(Label::AvrEeFile)] = eeBytes ? b.path("in_ext.bin") : "";
  b.session.N5Click();
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
  b.front.clearRecord();
}

// The card's own firmware and the files of the whole-card workflows, by the bench card's
// family (FillPicCard / FillAvrCard, LoadPicFiles / LoadAvrFiles).
inline bool BenchIsPic(const Bench& b) {
  return FamilyOf(b.session.cardIndex()) == Family::Pic;
}
inline void FillCard(Bench& b, uint8_t seed) {
  if (BenchIsPic(b)) {
    FillPicCard(b, seed);
  } else {
    FillAvrCard(b, seed);
  }
}
inline void LoadFiles(Bench& b, uint8_t seed, size_t eeBytes) {
  if (BenchIsPic(b)) {
    LoadPicFiles(b, seed, eeBytes);
  } else {
    LoadAvrFiles(b, seed, eeBytes);
  }
}

// What a card holds of its own before a run: its program, its data and, on a PIC card, its
// eight configuration words.
struct CardContents {
  std::vector<uint16_t> program;
  std::vector<uint16_t> config;  // empty on an AVR card
  std::vector<uint8_t> data;
};

// Fills the bench's card with a firmware of its own and loads files unlike it (the PIC
// workflows' files with 100 card-EEPROM bytes, the AVR ones' with 64): what the card held.
inline CardContents PrepareCardAndFiles(Bench& b) {
  const bool pic = BenchIsPic(b);
  FillCard(b, 7);
  LoadFiles(b, 9, pic ? 100 : 64);
  b.front.clearRecord();
  CardContents card{b.chip().program(), {}, b.chip().data()};
  if (pic) {
    for (int i = 0; i < 8; ++i) card.config.push_back(b.chip().picReadConfig(i));
  }
  return card;
}

// The save dialogs of one run answered with files in the bench's folder: a.hex, b.bin, c.bin.
inline void AnswerSaveDialogs(Bench& b, int count) {
  const char* names[] = {"a.hex", "b.bin", "c.bin"};
  b.front.saveAnswers.clear();
  for (int i = 0; i < count; ++i) b.front.saveAnswers.push_back(b.path(names[i]));
}

// --- faults in the middle of a workflow's step ----------------------------------------------

// The host byte count at each status change of a clean run, keyed by the status text.
using Marks = std::map<std::string, uint64_t>;

inline Marks StepMarks(Bench& b, bool (Session::*run)()) {
  Marks marks;
  b.front.onStatus = [&](const std::string& s) { marks.emplace(s, b.box().hostBytes()); };
  EXPECT_TRUE((b.session.*run)()) << ::testing::PrintToString(b.front.messages());
  b.front.onStatus = nullptr;
  return marks;
}

// The box falls silent half-way through the host bytes of the step that begins with this
// status (at its first byte when the step is a single command).
inline void SilenceInStep(Bench& b, const Marks& marks, const std::string& status) {
  const auto it = marks.find(status);
  ASSERT_NE(it, marks.end()) << status;
  uint64_t end = b.box().hostBytes() + 1000000;
  for (const auto& [text, at] : marks) {
    if (at > it->second && at < end) end = at;
  }
  b.box().faults().silentFromHostByte = it->second + std::max<uint64_t>(1, (end - it->second) / 2);
}

// After a failure the box may be left inside a command; the user switches it off and on.
inline void Recover(Bench& b) {
  b.box().faults().silentFromHostByte = 0;
  b.box().switchOffOn();
  b.front.clearRecord();
}

inline std::vector<uint8_t> FlashBytes(Bench& b, size_t n) {
  return Wrapped(b.chip().program(), n / 2);
}

}  // namespace tarvik::test
