// Commands in flight on the open box: the memory transfers give the card, the images, the
// files and the user exactly what the one-at-a-time exchange gives, in clean runs and when
// the box falls silent in any step; and a box of any other board text gets the exchange it
// always got, byte for byte and at the same virtual times.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

// Every byte the host sends, with whether it was purged before and the virtual time it
// left at, folded into one digest (FNV-1a).
class DigestLink : public ByteLink {
 public:
  explicit DigestLink(sim::SimLink& inner) : inner_(inner) {}
  OpenResult open(const std::string& name) override { return inner_.open(name); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override {
    note(b, true);
    inner_.send(b);
  }
  void sendAhead(const uint8_t* bytes, size_t n) override {
    for (size_t i = 0; i < n; ++i) note(bytes[i], false);
    ahead += n;
    inner_.sendAhead(bytes, n);
  }
  bool receive(uint8_t& b) override { return inner_.receive(b); }
  uint64_t discarded() const override { return inner_.discarded(); }

  uint64_t digest = 1469598103934665603ull;
  uint64_t bytes = 0;
  uint64_t ahead = 0;  // sent without a purge

 private:
  void note(uint8_t b, bool purge) {
    auto mix = [&](uint64_t v) {
      for (int i = 0; i < 8; ++i) {
        digest ^= (v >> (8 * i)) & 0xFF;
        digest *= 1099511628211ull;
      }
    };
    mix(b | (purge ? 0x100u : 0u));
    mix(inner_.nowNs());
    ++bytes;
  }
  sim::SimLink& inner_;
};

// A session on the digest link, the box with wire time (so that timing shows). `fast`: the
// open box speaks the fast card EEPROM exchange (else it is the open box of TBOX-1.00).
struct DigestBench {
  DigestBench(int card, bool openBox, bool oneAtATime, bool fast = true)
      : link(card), dir(FreshFolder()) {
    link.box().setWireTime(true);
    link.box().setOpenBox(openBox);
    link.box().setFastExchange(fast);
    session.setOneAtATime(oneAtATime);
    session.choosePort("SIM");
    session.setRescueFolder(dir + "/rescue");
    front.setCardSelection(card);
    session.cbxChipChange(card);
    front.clearRecord();
    sim::Chip& chip = link.box().card()->chip;
    for (size_t i = 0; i < chip.program().size(); ++i) {
      chip.program()[i] = static_cast<uint16_t>((i * 37 + 5) & (chip.isPic() ? 0x3FFF : 0xFFFF));
    }
    const auto data = Pattern(chip.data().size(), 9);
    chip.data().assign(data.begin(), data.end());
    auto& ee = link.box().card()->eeprom.cells();
    const auto cells = Pattern(ee.size(), 3);
    ee.assign(cells.begin(), cells.end());
  }
  ~DigestBench() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& n) const { return dir + "/" + n; }

  sim::SimLink link;
  DigestLink dlink{link};
  ScriptedFront front;
  Session session{front, dlink};
  std::string dir;
};

struct DigestRow {
  const char* name;
  int card;
  bool (Session::*run)();
  int saves;  // reads: the files they save; 0: a write of files loaded first
  // The exchange of the program before commands could be in flight: bytes sent, their
  // digest, the virtual time at the end. The two card reads were taken again when they came
  // to read what the loader replaces a second time (one at a time, as before), and the AVR
  // and PIC rows when the loaders grew by their fast exchanges (more loader words written
  // and restored; the exchange otherwise as before).
  uint64_t bytes;
  uint64_t digest;
  uint64_t endNs;
};

const DigestRow kTodaysExchanges[] = {
    {"PIC card read", 0, &Session::btPicReadCardClick, 2, 3949ull, 11627157812036086660ull,
     9723914057ull},
    {"PIC card write", 0, &Session::btPicWriteCardClick, 0, 5924ull, 3411124030474658148ull,
     15991414534ull},
    {"AVR card read", 10, &Session::btAVR_RD_CARDClick, 3, 28490ull, 13716113278920190318ull,
     35858273116ull},
    {"AVR card write", 10, &Session::btAVR_WR_CARDClick, 0, 11400ull, 7147077043179029236ull,
     14638485122ull},
};

void PrepareDigestRun(DigestBench& b, const DigestRow& r) {
  const CardFields& f = b.session.fields();
  for (int i = 0; i < r.saves; ++i) b.front.saveAnswers.push_back(b.path("f" + std::to_string(i)));
  if (r.saves > 0) return;
  if (r.card < 8) {
    RecordingNotifier n;
    MemImage pm, dm, cf;
    for (uint32_t i = 0; i < f.PicPmWords; ++i) {
      pm.appendWord(static_cast<uint16_t>((i * 11 + 1) & 0x3FFF));
    }
    for (uint32_t i = 0; i < f.PicDmBytes; ++i) {
      dm.appendByte(static_cast<uint8_t>(i));
      dm.appendByte(0);
    }
    for (int i = 0; i < 8; ++i) cf.appendWord(0x3FFF);
    cf.setWordAt(14, static_cast<uint16_t>(PicProtectionMask(r.card) | 0x1));
    EXPECT_TRUE(SavePicHex(b.path("in.hex"), pm, cf, dm, n));
    WriteBytes(b.path("in.bin"), Pattern(300, 7));
    b.front.labels[static_cast<int>(Label::PicFileName)] = b.path("in.hex");
    b.front.labels[static_cast<int>(Label::EEFileName)] = b.path("in.bin");
  } else {
    WriteBytes(b.path("in_flash.bin"), Pattern(f.AvrPmSize, 4));
    WriteBytes(b.path("in_int.bin"), Pattern(f.AvrDmBytes, 5));
    WriteBytes(b.path("in_ext.bin"), Pattern(300, 6));
    b.front.labels[static_cast<int>(Label::AvrPmFile)] = b.path("in_flash.bin");
    b.front.labels[static_cast<int>(Label::AvrDmFile)] = b.path("in_int.bin");
    b.front.labels[static_cast<int>(Label::AvrEeFile)] = b.path("in_ext.bin");
    b.front.answers = {true};
  }
  b.session.N5Click();
  b.front.clearRecord();
}

// The digests were taken from the program before the transfers could keep commands in
// flight. The other board, and the open box told to go one command at a time, get that
// exchange unchanged.
TEST(OneAtATime, AnyOtherBoardAndTheForcedSwitchGetTheExchangeOfOldByteForByte) {
  for (const DigestRow& r : kTodaysExchanges) {
    for (const bool openBox : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (openBox ? ", open box told one at a time" : ""));
      DigestBench b(r.card, openBox, /*oneAtATime=*/openBox);
      PrepareDigestRun(b, r);
      EXPECT_FALSE(b.session.commands().inFlight());
      ASSERT_TRUE((b.session.*r.run)()) << ::testing::PrintToString(b.front.messages());
      EXPECT_EQ(b.dlink.bytes, r.bytes);
      EXPECT_EQ(b.dlink.digest, r.digest);
      EXPECT_EQ(b.link.nowNs(), r.endNs);
    }
  }
}

// A card EEPROM write the loader ends early, one byte at a time: the host powers the card
// off as soon as it reads the wrong character (nothing was sent ahead, so there is no quiet
// line to wait for), on any other board and on the open box told one at a time alike. The
// digests were taken from the program before its writes one at a time and in flight shared
// one loop.
TEST(OneAtATime, AWriteTheLoaderEndsEarlyGetsTheExchangeOfOldByteForByte) {
  struct Row {
    const DigestRow& w;
    uint32_t request;  // the loader's request (from 1) that comes wrong
    uint8_t value;
    uint64_t bytes, digest, endNs;
  };
  const DigestRow& picWrite = kTodaysExchanges[1];
  const DigestRow& avrWrite = kTodaysExchanges[3];
  const Row rows[] = {
      {picWrite, 1, 'E', 1283ull, 9864778697566009656ull, 3331574441ull},
      {picWrite, 40, 'E', 1322ull, 9563301290461842555ull, 3440943646ull},
      {picWrite, 300, '1', 1582ull, 2019403474094212966ull, 4184980097ull},
      {avrWrite, 1, 'E', 1322ull, 12935560902105805622ull, 1580610318ull},
      {avrWrite, 33, 0x00, 1354ull, 14517004163439432958ull, 1667706024ull},
  };
  for (const Row& r : rows) {
    for (const bool openBox : {false, true}) {
      SCOPED_TRACE(std::string(r.w.name) + ", request " + std::to_string(r.request) + " is " +
                   std::to_string(r.value) + (openBox ? ", open box told one at a time" : ""));
      DigestBench b(r.w.card, openBox, /*oneAtATime=*/openBox);
      PrepareDigestRun(b, r.w);
      b.link.box().faults().badRequestAt = r.request;
      b.link.box().faults().badRequestValue = r.value;
      EXPECT_FALSE((b.session.*r.w.run)());
      const std::string text = "Карточка не отвечает (bad ask) " + std::to_string(r.request) + " " +
                               std::to_string(r.value);
      const std::vector<std::string> messages = b.front.messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(), text), messages.end())
          << ::testing::PrintToString(messages);
      EXPECT_EQ(b.dlink.ahead, 0u);
      EXPECT_EQ(b.dlink.bytes, r.bytes);
      EXPECT_EQ(b.dlink.digest, r.digest);
      EXPECT_EQ(b.link.nowNs(), r.endNs);
    }
  }
}

// The same workflows with commands in flight on the open box of TBOX-1.00 (no fast card
// EEPROM exchange): the same bytes in the same order, the same texts and progress, the same
// card and files; and the mode really is on (some bytes go without a purge, and the run
// ends sooner behind a USB adapter).
TEST(InFlight, CleanRunsSendTheSameBytesAndLeaveTheSameCardAndTexts) {
  for (const DigestRow& r : kTodaysExchanges) {
    SCOPED_TRACE(r.name);
    struct Outcome {
      std::vector<uint8_t> sent;
      std::vector<std::string> events;
      std::vector<int> progress;
      std::vector<uint16_t> program;
      std::vector<uint8_t> data, eeprom;
      std::vector<std::vector<uint8_t>> files;
      uint64_t endNs = 0;
      uint64_t sentAhead = 0;
    };
    auto run = [&](bool inFlight) {
      DigestBench b(r.card, /*openBox=*/true, /*oneAtATime=*/!inFlight, /*fast=*/false);
      b.link.setAdapterLatencyNs(16'000'000);
      b.link.setSentLog(true);
      PrepareDigestRun(b, r);
      EXPECT_EQ(b.session.commands().inFlight(), inFlight);
      EXPECT_TRUE((b.session.*r.run)()) << ::testing::PrintToString(b.front.messages());
      Outcome o;
      o.sent = b.link.sentLog();
      o.events = b.front.events;
      o.progress = b.front.progress;
      o.program = b.link.box().card()->chip.program();
      o.data = b.link.box().card()->chip.data();
      o.eeprom = b.link.box().card()->eeprom.cells();
      for (int i = 0; i < r.saves; ++i)
        o.files.push_back(ReadBytes(b.path("f" + std::to_string(i))));
      o.endNs = b.link.nowNs();
      o.sentAhead = b.dlink.ahead;
      return o;
    };
    const Outcome one = run(false);
    const Outcome fly = run(true);
    EXPECT_EQ(fly.sent, one.sent);
    EXPECT_EQ(fly.events, one.events);
    EXPECT_EQ(fly.progress, one.progress);
    EXPECT_EQ(fly.program, one.program);
    EXPECT_EQ(fly.data, one.data);
    EXPECT_EQ(fly.eeprom, one.eeprom);
    EXPECT_EQ(fly.files, one.files);
    EXPECT_EQ(one.sentAhead, 0u);
    EXPECT_GT(fly.sentAhead, 0u);
    EXPECT_LT(fly.endNs, one.endNs);
  }
}

// A stop request while commands are in flight: no more are sent, their answers come in, and
// only then does the gate run (tarvik-cli stops there); told to go on, the run ends whole.
TEST(InFlight, TheGateRunsOnlyWithNoAnswerOutstanding) {
  sim::SimLink link(10);
  link.box().setOpenBox(true);
  RecordingNotifier notifier;
  link.open("SIM");
  SimpleComm comm(link, notifier);
  ProgCommands cmd(comm, notifier);
  cmd.setBoardText(kOpenBoxBoardText);
  ASSERT_TRUE(cmd.inFlight());
  const auto eeprom = Pattern(512, 3);
  link.box().card()->chip.data().assign(eeprom.begin(), eeprom.end());
  ASSERT_TRUE(cmd.AvrProgMode());
  ASSERT_TRUE(cmd.LoadAddr(0));
  const uint64_t base = link.bytesSent();
  uint32_t handed = 0;
  bool stop = false;
  std::vector<std::pair<uint64_t, uint32_t>> gates;  // (commands sent, answers handed on)
  cmd.setCommandGate(
      [&] {
        gates.emplace_back(link.bytesSent() - base, handed);
        stop = false;
      },
      [&] { return stop; });
  std::vector<uint8_t> read;
  ASSERT_TRUE(cmd.AvrReadDmRun(512, [&](uint16_t v) {
    read.push_back(static_cast<uint8_t>(v));
    if (++handed == 100) stop = true;
  }));
  EXPECT_EQ(read, eeprom);
  ASSERT_GE(gates.size(), 2u);
  EXPECT_EQ(gates[0], std::make_pair(uint64_t{0}, 0u));  // before the first batch
  for (const auto& [sent, answered] : gates) EXPECT_EQ(sent, answered);
  EXPECT_GE(gates[1].second, 100u);
  EXPECT_LT(gates[1].second, 512u) << "the stop request came before the run's last batch";
  EXPECT_TRUE(notifier.events.empty());
}

// --- the box falls silent in a step ---------------------------------------------------------

// The card workflows of the failure matrix, with the cards and files it uses.
struct Workflow {
  const char* name;
  int card;
  bool (Session::*run)();
  void (*prepare)(Bench&);
};

const Workflow kWorkflows[] = {
    {"PIC card read", 0, &Session::btPicReadCardClick,
     [](Bench& b) {
       FillPicCard(b, 1);
       b.front.saveAnswers = {b.path("p.hex"), b.path("e.bin")};
     }},
    {"PIC EEPROM write", 3, &Session::btWritePicEEClick,
     [](Bench& b) {
       FillPicCard(b, 2);
       LoadPicFiles(b, 3, 256);
     }},
    {"AVR card read", 8, &Session::btAVR_RD_CARDClick,
     [](Bench& b) {
       FillAvrCard(b, 1);
       b.front.saveAnswers = {b.path("f.bin"), b.path("d.bin"), b.path("e.bin")};
       b.im().msAVR_PM.assign(std::vector<uint8_t>{1, 2, 3, 4});
     }},
    {"AVR EEPROM write", 9, &Session::btAVR_WR_EEClick,
     [](Bench& b) {
       FillAvrCard(b, 5);
       LoadAvrFiles(b, 6, 64);
     }},
    {"PIC card write", 0, &Session::btPicWriteCardClick, [](Bench& b) { LoadPicFiles(b, 4, 300); }},
    {"AVR card write", 10, &Session::btAVR_WR_CARDClick,
     [](Bench& b) {
       LoadAvrFiles(b, 4, 300);
       b.front.answers = {true};
     }},
};

// A bench whose box is the open box of TBOX-1.00 (commands in flight, card EEPROM data sent
// ahead, no fast exchange), with the host in flight or told one at a time.
std::unique_ptr<Bench> OpenBench(const Workflow& w, bool inFlight) {
  auto b = std::make_unique<Bench>(w.card);
  b->box().setOpenBox(true);
  b->box().setFastExchange(false);
  b->session.setOneAtATime(!inFlight);
  b->session.choosePort("SIM");
  w.prepare(*b);
  b->front.clearRecord();
  return b;
}

struct After {
  bool ok = false;
  std::vector<std::string> events;
  std::vector<int> progress;
  std::string status;
  Images images;
  std::vector<uint16_t> program;
  std::vector<uint8_t> data, eeprom;
  std::array<uint16_t, sim::kPicConfigWords> config{};
  std::vector<std::vector<uint8_t>> files;
  uint64_t dataAhead = 0;      // card EEPROM data bytes the box took ahead of their requests
  uint64_t droppedAhead = 0;   // and dropped after the write ended early
  uint64_t ns = 0;             // the virtual time at the end
  uint64_t writeCommands = 0;  // program and data writes the box carried out
  uint64_t discarded = 0;      // bytes the purges threw away
  uint64_t commandBytes = 0;   // host bytes the box obeyed as commands (reads in flight
                               // after a failure add some; data sent ahead must not)
  uint32_t page = 0;           // the card EEPROM's write page
};

After RunWith(const Workflow& w, bool inFlight, const std::function<void(Bench&)>& fault) {
  auto b = OpenBench(w, inFlight);
  EXPECT_EQ(b->session.commands().inFlight(), inFlight);
  fault(*b);
  After a;
  a.ok = (b->session.*w.run)();
  // The rescue file's name holds the bench's folder and the time of the run.
  static const std::regex kStamp("[0-9]{8}-[0-9]{6}");
  for (std::string e : b->front.events) {
    for (size_t at; (at = e.find(b->dir)) != std::string::npos;)
      e.replace(at, b->dir.size(), "DIR");
    a.events.push_back(std::regex_replace(e, kStamp, "TIME"));
  }
  a.progress = b->front.progress;
  a.status = b->front.statusText;
  a.images = b->im();
  a.program = b->chip().program();
  a.data = b->chip().data();
  a.config = b->chip().config();
  a.eeprom = b->eeprom().cells();
  a.dataAhead = b->box().dataTakenAhead();
  a.droppedAhead = b->box().droppedAhead();
  a.commandBytes = b->box().commandBytes();
  a.writeCommands = b->box().writeCommands();
  a.discarded = b->link.discarded();
  a.ns = b->link.nowNs();
  a.page = EeWritePage(b->session.fields().EeType);
  for (const char* f : {"p.hex", "e.bin", "f.bin", "d.bin"}) {
    a.files.push_back(std::filesystem::exists(b->path(f)) ? ReadBytes(b->path(f))
                                                          : std::vector<uint8_t>{0xEE});
  }
  return a;
}

// The card EEPROM is the same, but for one case: a box that falls silent in the middle of a
// write still passes on to the loader the data it was given ahead, so the run in flight may
// have written more of the image where the one-at-a-time run has the host's next commands,
// taken as data by the silent box. Those cells lie within the bytes sent ahead and the
// pages they end in.
void ExpectSameEeprom(const After& fly, const After& one) {
  ASSERT_EQ(fly.eeprom.size(), one.eeprom.size());
  const auto [f, o] = std::mismatch(fly.eeprom.begin(), fly.eeprom.end(), one.eeprom.begin());
  if (f == fly.eeprom.end()) return;
  ASSERT_GT(fly.dataAhead, 0u) << "the EEPROMs differ, but no data went ahead";
  const size_t first = static_cast<size_t>(f - fly.eeprom.begin());
  size_t last = first;
  for (size_t x = first; x < fly.eeprom.size(); ++x) {
    if (fly.eeprom[x] != one.eeprom[x]) last = x;
  }
  EXPECT_LT(last - first, kEeDataAhead + 2 * fly.page) << "cells " << first << ".." << last;
  const MemImage& image = fly.images.msPIC_EE.empty() ? fly.images.msAVR_EE : fly.images.msPIC_EE;
  const uint8_t sentAhead = first < image.size() ? image[first] : kFillByte;
  EXPECT_EQ(fly.eeprom[first], sentAhead) << "a byte of the image, sent ahead";
}

// The chip's memory is the same, but for one case: a write that fails (the box silent, a word
// that reads back wrong) has up to kWriteWindow - 1 more units that program in flight (and
// erased AVR flash words between them, which change nothing), which the box writes all the
// same. Those units are the run's only extra writes and lie within the units in flight.
template <typename T>
void ExpectSameChip(const std::vector<T>& fly, const std::vector<T>& one, const After& f,
                    const After& o) {
  ASSERT_EQ(fly.size(), one.size());
  const auto [a, b] = std::mismatch(fly.begin(), fly.end(), one.begin());
  if (a == fly.end()) return;
  EXPECT_GT(f.writeCommands, o.writeCommands) << "the chips differ, but no more was written";
  EXPECT_LT(f.writeCommands - o.writeCommands, kWriteWindow);
  const size_t first = static_cast<size_t>(a - fly.begin());
  size_t last = first, differ = 0;
  for (size_t x = first; x < fly.size(); ++x) {
    if (fly[x] != one[x]) {
      last = x;
      ++differ;
    }
  }
  EXPECT_LT(differ, kWriteWindow) << "units " << first << ".." << last;
  EXPECT_LT(last - first, ProgCommands::Window(3, 1)) << "units " << first << ".." << last;
}

void ExpectSame(const After& fly, const After& one) {
  EXPECT_EQ(fly.ok, one.ok);
  EXPECT_EQ(fly.events, one.events);
  EXPECT_EQ(fly.progress, one.progress);
  EXPECT_EQ(fly.status, one.status);
  EXPECT_EQ(fly.images.msPIC_PM, one.images.msPIC_PM);
  EXPECT_EQ(fly.images.msPIC_DM, one.images.msPIC_DM);
  EXPECT_EQ(fly.images.msPIC_CF, one.images.msPIC_CF);
  EXPECT_EQ(fly.images.msPIC_EE, one.images.msPIC_EE);
  EXPECT_EQ(fly.images.msAVR_PM, one.images.msAVR_PM);
  EXPECT_EQ(fly.images.msAVR_DM, one.images.msAVR_DM);
  EXPECT_EQ(fly.images.msAVR_EE, one.images.msAVR_EE);
  EXPECT_EQ(fly.images.msWork, one.images.msWork);
  EXPECT_EQ(fly.images.msCheck, one.images.msCheck);
  ExpectSameChip(fly.program, one.program, fly, one);
  ExpectSameChip(fly.data, one.data, fly, one);
  EXPECT_EQ(fly.config, one.config);
  EXPECT_EQ(fly.files, one.files);
  EXPECT_EQ(one.dataAhead, 0u);
  ExpectSameEeprom(fly, one);
}

// Same as one at a time, the card EEPROM included.
void ExpectExactlySame(const After& fly, const After& one) {
  ExpectSame(fly, one);
  EXPECT_EQ(fly.eeprom, one.eeprom);
  EXPECT_EQ(fly.program, one.program);
  EXPECT_EQ(fly.data, one.data);
  EXPECT_EQ(fly.commandBytes, one.commandBytes) << "a byte sent ahead was obeyed as a command";
}

// Every step of every workflow of the failure matrix (its rows among them): silent half-way
// through the step, the run in flight stops with the same texts, progress, images, files and
// card as the run one command at a time.
TEST(InFlight, SilenceInAnyStepEndsAsItDoesOneCommandAtATime) {
  for (const Workflow& w : kWorkflows) {
    SCOPED_TRACE(w.name);
    Marks marks;
    {
      auto dry = OpenBench(w, /*inFlight=*/false);
      marks = StepMarks(*dry, w.run);
    }
    ASSERT_GE(marks.size(), 3u);
    for (const auto& [status, at] : marks) {
      SCOPED_TRACE(status);
      const auto silence = [&, s = status](Bench& b) { SilenceInStep(b, marks, s); };
      const After one = RunWith(w, false, silence);
      const After fly = RunWith(w, true, silence);
      ExpectSame(fly, one);
    }
  }
}

// A unit of a program or data write that does not take: a PIC word or data cell that reads
// back wrong, an AVR byte the box refuses. The run in flight stops at the same unit with the
// same message, after reading the answers still in flight (none is left for the power-off's
// purge to count as noise); the box had already written the units behind it.
TEST(InFlight, AUnitThatDoesNotTakeStopsAtTheSameUnitWithTheSameMessage) {
  const Workflow picWrite{"PIC write", 3, &Session::btWritePicClick, [](Bench& b) {
                            FillPicCard(b, 2);
                            LoadPicFiles(b, 3, 0);
                          }};
  const Workflow avrFlash{"AVR flash write", 10, &Session::btAVR_WR_PMClick, [](Bench& b) {
                            LoadAvrFiles(b, 6, 0);
                            b.front.answers = {true};
                          }};
  const Workflow avrEeprom{"AVR EEPROM write", 10, &Session::btAVR_WR_DMClick, [](Bench& b) {
                             LoadAvrFiles(b, 6, 0);
                             b.front.answers = {true};
                           }};
  struct Row {
    const Workflow& w;
    std::vector<uint8_t> unit;  // the unit's bytes: a command letter, 0 for its arguments
    int nth;                    // its answer comes wrong (from 1)
    std::optional<uint8_t> value;
  };
  const Row rows[] = {
      {picWrite, {'m', 0, 0, 'l'}, 1, {}},   {picWrite, {'m', 0, 0, 'l'}, 2, {}},
      {picWrite, {'m', 0, 0, 'l'}, 300, {}}, {picWrite, {'m', 0, 0, 'l'}, 1024, {}},
      {picWrite, {'o', 0, 'n'}, 1, {}},      {picWrite, {'o', 0, 'n'}, 37, {}},
      {avrFlash, {'u', 0, 0}, 1, 0x00},      {avrFlash, {'u', 0, 0}, 777, 0x00},
      {avrEeprom, {'w', 0}, 5, 0x00},        {avrEeprom, {'w', 0}, 200, 0x0E},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.w.name) + ", unit " + std::string(1, char(r.unit[0])) + " " +
                 std::to_string(r.nth));
    // The host byte whose answer is the unit's: the last of the unit, counted from 1.
    uint64_t at = 0;
    {
      auto dry = OpenBench(r.w, /*inFlight=*/false);
      dry->link.setSentLog(true);
      const uint64_t base = dry->link.bytesSent();
      ASSERT_TRUE((dry->session.*r.w.run)()) << ::testing::PrintToString(dry->front.messages());
      const std::vector<uint8_t>& sent = dry->link.sentLog();
      int seen = 0;
      for (size_t x = 0; x + r.unit.size() <= sent.size() && at == 0; ++x) {
        bool match = true;
        for (size_t y = 0; y < r.unit.size(); ++y) {
          if (r.unit[y] != 0 && sent[x + y] != r.unit[y]) match = false;
        }
        if (match && ++seen == r.nth) at = base + x + r.unit.size();
      }
      ASSERT_NE(at, 0u) << "no such unit";
    }
    const auto fault = [&](Bench& b) {
      b.box().faults().wrongAnswerAtHostByte = at;
      b.box().faults().wrongAnswerValue = r.value;
    };
    const After one = RunWith(r.w, false, fault);
    const After fly = RunWith(r.w, true, fault);
    EXPECT_FALSE(one.ok);
    ExpectSame(fly, one);
    EXPECT_EQ(fly.discarded, one.discarded);
  }
}

// The loader ends a card EEPROM write early: 'E' (its EEPROM did not acknowledge) or any
// other character in place of a '2'. The open box leaves the write and drops what the host
// had sent ahead up to its power-off after a pause; the host says what it always said, and
// the card EEPROM holds exactly what it holds one byte at a time.
TEST(InFlight, AWriteTheLoaderEndsEarlyEndsAsItDoesOneByteAtATime) {
  const Workflow& picWrite = kWorkflows[1];
  const Workflow& avrWrite = kWorkflows[3];
  ASSERT_EQ(picWrite.run, &Session::btWritePicEEClick);
  ASSERT_EQ(avrWrite.run, &Session::btAVR_WR_EEClick);
  struct Row {
    const Workflow& w;
    uint32_t request;  // the loader's request (from 1) that comes wrong
    uint8_t value;
  };
  const Row rows[] = {
      {picWrite, 1, 'E'},  {picWrite, 2, 'E'},          {picWrite, 40, 'E'}, {picWrite, 256, 'E'},
      {picWrite, 77, '1'}, {avrWrite, 1, 'E'},          {avrWrite, 33, 'E'}, {avrWrite, 64, 'E'},
      {avrWrite, 5, 0x00}, {avrWrite, 64, 0x32 ^ 0x80},
  };
  // Behind a USB adapter the data the host sends after a '2' can reach the box after the
  // loader's wrong character.
  for (const uint64_t latencyMs : {0, 16})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.w.name) + ", request " + std::to_string(r.request) + " is " +
                   std::to_string(r.value) + ", adapter latency " + std::to_string(latencyMs));
      const auto fault = [&](Bench& b) {
        b.link.setAdapterLatencyNs(latencyMs * 1'000'000);
        b.box().faults().badRequestAt = r.request;
        b.box().faults().badRequestValue = r.value;
      };
      const After one = RunWith(r.w, false, fault);
      const After fly = RunWith(r.w, true, fault);
      EXPECT_FALSE(one.ok);
      ExpectExactlySame(fly, one);
      EXPECT_GT(fly.dataAhead, 0u);
      if (r.request < 30) {
        EXPECT_GT(fly.droppedAhead, 0u) << "bytes sent ahead were dropped";
      }
    }
}

}  // namespace
}  // namespace tarvik::test
