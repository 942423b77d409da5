// The virtual card's state folder (tarvik-sim --state-dir, tarvik-cli --sim-state): what is
// saved loads back, each file reaches the disk whole before it takes its name, and a kill
// during a save leaves every file old or new, never short.
#include "sim/box/card_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "sim/pty_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/writer_calls.h"

namespace tarvik::sim {
namespace {

namespace fs = std::filesystem;

// Every cell and word of the card from `seed`.
void Fill(Card& card, uint8_t seed) {
  uint8_t v = seed;
  for (uint8_t& c : card.eeprom.cells()) c = v += 7;
  for (uint16_t& w : card.chip.program()) w = static_cast<uint16_t>((v += 13) * 0x0101) & 0x3FFF;
  for (uint8_t& c : card.chip.data()) c = v += 3;
  if (card.chip.isPic()) {
    for (uint16_t& w : card.chip.config()) w = static_cast<uint16_t>(v += 5) | 0x3000;
  } else {
    card.chip.setLockBits(0x02);
  }
}

std::vector<std::string> Files(bool pic) {
  return {"eeprom.bin", "program.bin", "data.bin", pic ? "config.bin" : "lockbits.bin"};
}

class CardFiles : public test::TempDirTest {};

TEST_F(CardFiles, WhatIsSavedLoadsBackAndEachFileIsSyncedBeforeItTakesItsName) {
  for (int index : {3, 10}) {
    SCOPED_TRACE(index);
    const auto card = MakeCard(index), back = MakeCard(index);
    Fill(*card, static_cast<uint8_t>(index));
    const std::string dir = path("state" + std::to_string(index));
    test::WriterCallLog log;
    ASSERT_TRUE(SaveCardFiles(*card, dir));
    std::vector<std::string> expected;
    for (const std::string& f : Files(card->chip.isPic())) {
      const std::string file = dir + "/" + f, tmp = file + ".tmp-XXXXXX";
      expected.insert(expected.end(), {"fsync " + tmp, "rename " + tmp + " " + file, "fsync " + dir});
    }
    EXPECT_EQ(log.calls, expected);
    LoadCardFiles(*back, dir);
    EXPECT_EQ(back->eeprom.cells(), card->eeprom.cells());
    EXPECT_EQ(back->chip.program(), card->chip.program());
    EXPECT_EQ(back->chip.data(), card->chip.data());
    if (card->chip.isPic()) {
      EXPECT_EQ(back->chip.config(), card->chip.config());
    } else {
      EXPECT_EQ(back->chip.lockBits(), card->chip.lockBits());
    }
  }
}

TEST_F(CardFiles, AFileThatIsNoMemoryIsRefusedByName) {
  const auto card = MakeCard(10);
  const std::string dir = path("state");
  ASSERT_TRUE(SaveCardFiles(*card, dir));
  fs::resize_file(dir + "/data.bin", card->chip.data().size() + 1);
  try {
    LoadCardFiles(*card, dir);
    ADD_FAILURE() << "a data.bin larger than the memory was taken";
  } catch (const FileError& e) {
    EXPECT_NE(e.message.find(dir + "/data.bin"), std::string::npos) << e.message;
  }
}

// A process saving the card over and over, killed at random moments: every file is whole
// and holds one of the two contents it was saving.
TEST_F(CardFiles, AKillDuringASaveNeverLeavesAShortFile) {
  const auto a = MakeCard(10), b = MakeCard(10);
  Fill(*a, 1);
  Fill(*b, 2);
  const std::string dir = path("state");
  ASSERT_TRUE(SaveCardFiles(*a, dir));
  std::mt19937 random(20);
  for (int kill = 0; kill < 40; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) SaveCardFiles(i % 2 == 0 ? *b : *a, dir);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto loaded = MakeCard(10);
    Fill(*loaded, 99);  // what no save wrote
    LoadCardFiles(*loaded, dir);
    for (const auto& [name, got, one, other] :
         {std::tuple{"eeprom.bin", loaded->eeprom.cells(), a->eeprom.cells(), b->eeprom.cells()},
          std::tuple{"data.bin", loaded->chip.data(), a->chip.data(), b->chip.data()}}) {
      EXPECT_TRUE(got == one || got == other) << name << " after kill " << kill;
    }
    const auto& program = loaded->chip.program();
    EXPECT_TRUE(program == a->chip.program() || program == b->chip.program()) << kill;
  }
}

}  // namespace
}  // namespace tarvik::sim
