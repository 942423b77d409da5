// Commands in flight against the box firmware on simavr: the reads and the verify pass of a
// write give the same images, files, texts and progress as one command at a time, and the
// card ends the same; only the time differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "ops/session.h"
#include "sim/openbox/open_box_link.h"
#include "tests/support/scripted_front.h"

namespace tarvik::sim {
namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct FlyBench {
  explicit FlyBench(int cardIndex, bool inFlight, int serial) : link(TARVIK_BOX_HEX) {
    link.box().socket().insert(MakeCard(cardIndex));
    Chip& chip = link.box().socket().card()->chip;
    for (size_t i = 0; i < chip.program().size(); ++i) {
      chip.program()[i] =
          static_cast<uint16_t>((i * 0x0301 + 7) & (chip.isPic() ? 0x3FFF : 0xFFFF));
    }
    for (size_t i = 0; i < chip.data().size(); ++i)
      chip.data()[i] = static_cast<uint8_t>(i * 3 + 1);
    dir = std::filesystem::temp_directory_path() /
          ("tarvik-openbox-fly-" + std::to_string(::getpid()) + "-" + std::to_string(serial));
    std::filesystem::create_directories(dir);
    session.setRescueFolder((dir / "rescue").string());
    session.setOneAtATime(!inFlight);
    session.choosePort("SIM");
    front.setCardSelection(cardIndex);
    session.cbxChipChange(cardIndex);
    front.clearRecord();
  }
  ~FlyBench() { std::filesystem::remove_all(dir); }

  OpenBoxLink link;
  std::filesystem::path dir;
  test::ScriptedFront front;
  Session session{front, link};
};

struct Case {
  const char* name;
  int card;
  bool (Session::*run)();
  bool write;  // an AVR flash write of a file (its verify pass reads in flight)
};

const Case kCases[] = {
    {"PIC16F84 program, data and configuration read", 0, &Session::btReadPicClick, false},
    {"AT90S2323 flash read", 8, &Session::btAVR_RD_PMClick, false},
    {"AT90S2323 internal EEPROM read", 8, &Session::btAVR_RD_DMClick, false},
    {"AT90S2323 flash write and verify", 8, &Session::btAVR_WR_PMClick, true},
};

TEST(OpenBoxInFlight, ReadsAndVerifyGiveWhatOneAtATimeGives) {
  int serial = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      bool ok;
      std::vector<std::string> events;
      std::vector<int> progress;
      std::vector<uint8_t> file;
      std::vector<uint16_t> program;
      uint64_t ns;
    };
    auto go = [&](bool inFlight) {
      FlyBench r(c.card, inFlight, ++serial);
      const auto file = r.dir / "f.bin";
      if (c.write) {
        std::vector<uint8_t> flash(r.session.fields().AvrPmSize);
        for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 5 + 1);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
        r.front.labels[int(Label::AvrPmFile)] = file.string();
        r.session.Notebook1PageChanged();
        r.front.answers = {true};
        r.front.clearRecord();
      } else {
        r.front.saveAnswers = {file.string()};
      }
      EXPECT_EQ(r.session.commands().inFlight(), inFlight);
      const uint64_t start = r.link.nowNs();
      Outcome o;
      o.ok = (r.session.*c.run)();
      o.ns = r.link.nowNs() - start;
      o.events = r.front.events;
      for (std::string& e : o.events) {
        const std::string d = r.dir.string();
        for (size_t at; (at = e.find(d)) != std::string::npos;) e.replace(at, d.size(), "DIR");
      }
      o.progress = r.front.progress;
      o.file = ReadFile(file);
      o.program = r.link.box().socket().card()->chip.program();
      EXPECT_LT(r.link.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
      const auto f = r.link.box().socket().faults();
      EXPECT_EQ(f.total(), 0u) << f.describe();
      return o;
    };
    const Outcome one = go(false);
    const Outcome fly = go(true);
    EXPECT_TRUE(one.ok) << ::testing::PrintToString(one.events);
    EXPECT_EQ(fly.ok, one.ok);
    EXPECT_EQ(fly.events, one.events);
    EXPECT_EQ(fly.progress, one.progress);
    EXPECT_EQ(fly.file, one.file);
    EXPECT_EQ(fly.program, one.program);
    EXPECT_LT(fly.ns, one.ns);
  }
}

// The card EEPROM write with its data sent ahead, through the firmware's relay: a whole write
// and its verification, a loader whose EEPROM stops acknowledging ('E' in place of a '2')
// and a loader that never answers. The texts, the progress and the card EEPROM are those of
// the write one byte at a time: after 'E' and after the host's time-out the box drops the
// data it was sent ahead and obeys the host's power-off.
TEST(OpenBoxInFlight, TheCardEepromWriteWithDataAheadEndsAsOneByteAtATime) {
#ifdef TARVIK_SANITIZED
  GTEST_SKIP() << "minutes of simulated card time under the sanitizers; the release build runs it";
#endif
  struct WriteCase {
    const char* name;
    int card;
    int loaderFrom;           // the loader image put into the card's slot, or -1 for its own
    int corruptWord;          // a loader word replaced by a NOP, or -1
    size_t bytes;             // the EEPROM file's size
    const char* lastMessage;  // nullptr: the write and its verification succeed
  };
  // The failing writes' data is all 'r': a byte sent ahead that the box obeyed as a command
  // would erase the chip.
  const WriteCase cases[] = {
      {"whole 24C16 of a PIC16F84", 0, -1, -1, 2048, nullptr},
      {"a 24C16 loader on a 24C64: block 1 never answers", 1, PIC_L1, -1, 1024,
       "Карточка не отвечает (bad ask) 257 69"},
      {"a loader that never answers", 0, PIC_L1, 2, 512, "Нет связи с программатором (not ask) 1"},
  };
  int serial = 100;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      bool ok;
      std::vector<std::string> events;
      std::vector<int> progress;
      std::vector<uint8_t> eeprom;
      std::vector<uint16_t> program;
      uint64_t ns;
      bool powered;  // the card's Vcc contact at the end
    };
    auto go = [&](bool inFlight) {
      FlyBench r(c.card, inFlight, ++serial);
      std::vector<uint8_t> image(c.bytes);
      for (size_t i = 0; i < image.size(); ++i) {
        image[i] = c.lastMessage ? uint8_t{'r'} : static_cast<uint8_t>(i * 13 + (i >> 8));
      }
      const auto file = r.dir / "in.bin";
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      if (c.loaderFrom >= 0) {
        MemImage& loader =
            r.session.images().msLoader[size_t(PicLoaderSlotFor(r.session.fields().EeType))];
        loader = r.session.images().msLoader[size_t(c.loaderFrom)];
        if (c.corruptWord >= 0) {
          std::vector<uint8_t> bytes = loader.bytes();
          bytes[size_t(2 * c.corruptWord)] = 0;
          bytes[size_t(2 * c.corruptWord + 1)] = 0;
          loader.assign(bytes.data(), bytes.size());
        }
      }
      r.front.labels[int(Label::EEFileName)] = file.string();
      r.session.Notebook1PageChanged();
      r.front.clearRecord();
      EXPECT_EQ(r.session.commands().inFlight(), inFlight);
      const uint64_t start = r.link.nowNs();
      Outcome o;
      o.ok = r.session.btWritePicEEClick();
      o.ns = r.link.nowNs() - start;
      for (std::string e : r.front.events) {
        const std::string d = r.dir.string();
        for (size_t at; (at = e.find(d)) != std::string::npos;) e.replace(at, d.size(), "DIR");
        o.events.push_back(e.substr(0, e.find("/rescue/")));  // the rescue file's time
      }
      o.progress = r.front.progress;
      o.eeprom = r.link.box().socket().card()->eeprom.cells();
      o.program = r.link.box().socket().card()->chip.program();
      o.powered = r.link.box().socket().pinCard()->vcc();
      EXPECT_LT(r.link.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
      const auto f = r.link.box().socket().faults();
      EXPECT_EQ(f.total(), 0u) << f.describe();
      return o;
    };
    const Outcome one = go(false);
    const Outcome fly = go(true);
    EXPECT_EQ(one.ok, c.lastMessage == nullptr) << ::testing::PrintToString(one.events);
    // The power-off after the failure ("not ask" included) reached the box and was obeyed:
    // the card is unpowered, not only the messages say so.
    EXPECT_FALSE(one.powered);
    EXPECT_FALSE(fly.powered);
    if (c.lastMessage) {
      const auto messages = std::count_if(one.events.begin(), one.events.end(), [&](auto& e) {
        return e == std::string("message: ") + c.lastMessage;
      });
      EXPECT_EQ(messages, 1) << ::testing::PrintToString(one.events);
    }
    EXPECT_EQ(fly.ok, one.ok);
    EXPECT_EQ(fly.events, one.events);
    // The fast exchange moves the card EEPROM's progress by chunks of 16 bytes, one at a
    // time by bytes: the same steps are reached, in fewer reports.
    EXPECT_LE(fly.progress.size(), one.progress.size());
    EXPECT_EQ(fly.progress.empty() ? -1 : fly.progress.back(), one.progress.empty() ? -1 : one.progress.back());
    EXPECT_EQ(*std::max_element(fly.progress.begin(), fly.progress.end()),
              *std::max_element(one.progress.begin(), one.progress.end()));
    EXPECT_EQ(fly.eeprom, one.eeprom);
    EXPECT_EQ(fly.program, one.program);
    if (!c.lastMessage) {
      EXPECT_LT(fly.ns, one.ns);
    }
  }
}

}  // namespace
}  // namespace tarvik::sim
