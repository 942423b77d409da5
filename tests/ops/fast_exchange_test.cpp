// The fast card EEPROM exchange of the open box from TBOX-1.10 ('D' and 'E' with the loader's
// bit time, the read's check, the write by chunks of 16 bytes), against the loaders running
// in the simulated cards: whole cards of every type as the exchange of old gives them, a
// check that fails read again, and a write the loader ends early told as one byte at a time
// tells it.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

// The open box with its fast exchange and wire time; the host uses the exchange unless told
// one command at a time.
std::unique_ptr<Bench> FastBench(int card, bool fast) {
  auto b = std::make_unique<Bench>(card);
  b->box().setOpenBox(true);
  b->box().setFastExchange(true);
  b->box().setWireTime(true);
  b->session.setOneAtATime(!fast);
  b->session.choosePort("SIM");
  EXPECT_EQ(b->session.commands().fastExchange(), fast);
  b->front.clearRecord();
  return b;
}

bool IsPicCard(int card) {
  return FamilyOf(card) == Family::Pic;
}

// Every byte the host sends, whether it was purged before, and every byte it received, in
// order: the shape of the exchange.
class ShapeLink : public ByteLink {
 public:
  explicit ShapeLink(sim::SimLink& inner) : inner_(inner) {}
  OpenResult open(const std::string& name) override { return inner_.open(name); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override {
    log.push_back({Event::Purged, b});
    inner_.send(b);
  }
  void sendAhead(const uint8_t* bytes, size_t n) override {
    for (size_t i = 0; i < n; ++i) log.push_back({Event::Ahead, bytes[i]});
    inner_.sendAhead(bytes, n);
  }
  bool receive(uint8_t& b) override {
    const bool got = inner_.receive(b);
    if (got) log.push_back({Event::Received, b});
    return got;
  }
  uint64_t discarded() const override { return inner_.discarded(); }

  struct Event {
    enum Kind { Purged, Ahead, Received } kind;
    uint8_t b;
  };
  std::vector<Event> log;

 private:
  sim::SimLink& inner_;
};

// Writes the whole card (a card EEPROM image of 3000 bytes at most, so that most end inside
// a page and are padded), then reads it back whole, on every card type, in both exchanges:
// the card and the files are the same, the fast exchange takes 'D' and 'E' with the
// family's bit time and no 'd' or 'e', and it ends sooner.
TEST(FastExchange, WholeCardsOfEveryTypeAsTheExchangeOfOldGivesThem) {
  for (int card = 0; card < kCardTypeCount; ++card) {
    SCOPED_TRACE(CardTypeText(card));
    struct Outcome {
      std::vector<uint8_t> eeprom, eeFile;
      std::vector<uint16_t> program;
      std::vector<uint8_t> data;
      uint64_t writeNs = 0, readNs = 0;
    };
    const auto run = [&](bool fast) {
      auto b = FastBench(card, fast);
      const size_t eeBytes = b->session.fields().EeBytes;
      const size_t imageBytes = std::min<size_t>(eeBytes, 3000);
      std::vector<uint8_t> expected = Pattern(imageBytes, IsPicCard(card) ? 7 : 9);
      expected.resize(eeBytes, 0xFF);  // a fresh card's cells, and the padding
      Outcome o;
      const uint64_t start = b->link.nowNs();
      if (IsPicCard(card)) {
        LoadPicFiles(*b, 7, imageBytes);
        b->front.clearRecord();
        EXPECT_TRUE(b->session.btPicWriteCardClick()) << ::testing::PrintToString(b->front.messages());
      } else {
        LoadAvrFiles(*b, 7, imageBytes);
        b->front.answers = {true};
        EXPECT_TRUE(b->session.btAVR_WR_CARDClick()) << ::testing::PrintToString(b->front.messages());
      }
      o.writeNs = b->link.nowNs() - start;
      o.eeprom = b->eeprom().cells();
      EXPECT_EQ(o.eeprom, expected) << "the file's image";
      const uint64_t middle = b->link.nowNs();
      if (IsPicCard(card)) {
        b->front.saveAnswers = {b->path("p.hex"), b->path("e.bin")};
        EXPECT_TRUE(b->session.btPicReadCardClick()) << ::testing::PrintToString(b->front.messages());
      } else {
        b->front.saveAnswers = {b->path("f.bin"), b->path("d.bin"), b->path("e.bin")};
        EXPECT_TRUE(b->session.btAVR_RD_CARDClick()) << ::testing::PrintToString(b->front.messages());
      }
      o.readNs = b->link.nowNs() - middle;
      o.eeFile = ReadBytes(b->path("e.bin"));
      o.program = b->chip().program();
      o.data = b->chip().data();
      EXPECT_TRUE(b->front.messages().empty()) << ::testing::PrintToString(b->front.messages());
      // The write, its verify and the read: one of each.
      const sim::Box& box = b->box();
      EXPECT_EQ(box.commandCount('E'), fast ? 1u : 0u);
      EXPECT_EQ(box.commandCount('e'), fast ? 0u : 1u);
      EXPECT_EQ(box.commandCount('D'), fast ? 2u : 0u);
      EXPECT_EQ(box.commandCount('d'), fast ? 0u : 2u);
      EXPECT_EQ(box.cardBitClocks(), sim::kClocksPerEtu);
      return o;
    };
    const Outcome old = run(false);
    const Outcome fast = run(true);
    EXPECT_EQ(fast.eeprom, old.eeprom);
    EXPECT_EQ(fast.eeFile, old.eeFile);
    EXPECT_EQ(fast.eeFile, old.eeprom);
    EXPECT_EQ(fast.program, old.program);
    EXPECT_EQ(fast.data, old.data);
    EXPECT_LT(fast.writeNs, old.writeNs);
    EXPECT_LT(fast.readNs, old.readNs);
  }
}

// A line that flips one bit of a fast read on its way to the host, in the first reads or in
// every one: the check finds it, the host reads again (three reads in all), and only a
// check that holds lets the image stand. After three failed reads the run says so with a
// message of its own, saves no card EEPROM file (the whole-card reads still save what they
// read of the chip), puts the card's firmware back and ends "Ошибка!". The exchange of old
// cannot tell: its file takes the flipped bit.
TEST(FastExchange, ACheckThatFailsReadsAgainTwiceAtMostAndTheFirmwareGoesBack) {
  struct Flow {
    const char* name;
    int card;
    bool (Session::*run)();
    bool verify;
    std::vector<std::string> files;  // the save dialogs' answers, the card EEPROM's last
  };
  const Flow picRead{"PIC EEPROM read", 3, &Session::btReadPIC_EEClick, false, {"e.bin"}};
  const Flow picCard{"PIC card read", 0, &Session::btPicReadCardClick, false, {"p.hex", "e.bin"}};
  const Flow avrRead{"AVR EEPROM read", 10, &Session::btAVR_RD_EEClick, false, {"e.bin"}};
  const Flow avrCard{
      "AVR card read", 8, &Session::btAVR_RD_CARDClick, false, {"f.bin", "d.bin", "e.bin"}};
  const Flow picVerify{"PIC EEPROM verify", 7, &Session::verifyPicCardEeprom, true, {}};
  const Flow avrVerify{"AVR EEPROM verify", 9, &Session::verifyAvrCardEeprom, true, {}};
  constexpr uint32_t kCheck = 0x10000;  // stands for the first check byte, at position n
  struct Row {
    const Flow& flow;
    uint32_t at;       // the byte of the stream that flips
    uint32_t streams;  // in the first reads (0: in every one)
    bool fast;
    bool ok;
    uint64_t reads;  // read streams the box ran
  };
  const Row rows[] = {
      {picRead, 5, 1, true, true, 2},       {picRead, 5, 2, true, true, 3},
      {picRead, 8191, 3, true, false, 3},   {picRead, kCheck, 1, true, true, 2},
      {picCard, 100, 0, true, false, 3},    {avrRead, 0, 1, true, true, 2},
      {avrRead, 4000, 0, true, false, 3},   {avrRead, kCheck, 2, true, true, 3},
      {avrCard, 2047, 3, true, false, 3},   {picVerify, 20, 1, true, true, 2},
      {picVerify, 20, 0, true, false, 3},   {avrVerify, 99, 3, true, false, 3},
      {picRead, 5, 0, false, true, 1},      {avrVerify, 99, 0, false, false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.flow.name) + ", byte " + std::to_string(r.at) + " in " +
                 std::to_string(r.streams) + " reads" + (r.fast ? "" : ", one at a time"));
    auto b = FastBench(r.flow.card, r.fast);
    const bool pic = IsPicCard(r.flow.card);
    if (pic) {
      FillPicCard(*b, 4);
    } else {
      FillAvrCard(*b, 4);
    }
    const std::vector<uint8_t> cells = b->eeprom().cells();
    const auto program = b->chip().program();
    const auto data = b->chip().data();
    const auto config = b->chip().config();
    // The verifies compare the card's first 100 bytes.
    const std::vector<uint8_t> image(cells.begin(), cells.begin() + 100);
    if (r.flow.verify) (pic ? b->im().msPIC_EE : b->im().msAVR_EE).assign(image);
    const uint32_t n = r.flow.verify ? 100 : static_cast<uint32_t>(cells.size());
    b->box().faults().flippedEepromBytes = {r.at == kCheck ? n : r.at};
    b->box().faults().flipMask = 0x08;
    b->box().faults().flippedReadStreams = r.streams;
    for (const std::string& f : r.flow.files) b->front.saveAnswers.push_back(b->path(f));
    b->front.clearRecord();

    const bool ok = (b->session.*r.flow.run)();
    EXPECT_EQ(ok, r.ok) << ::testing::PrintToString(b->front.messages());
    EXPECT_EQ(b->box().commandCount(r.fast ? 'D' : 'd'), r.reads);
    EXPECT_EQ(b->box().commandCount(r.fast ? 'd' : 'D'), 0u);
    const std::vector<std::string> messages = b->front.messages();
    const std::string checkFailed =
        std::string("Контрольная сумма EEPROM не совпала ни в одном из 3 чтений (") +
        (r.flow.verify ? "EEPROM VERIFY)" : "read eeprom)");
    if (r.fast && !r.ok) {
      EXPECT_EQ(messages, std::vector<std::string>{checkFailed});
    } else if (r.ok) {
      EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{"Обнаружено 1 ошибок"});
    }
    // The firmware is back whatever the card EEPROM gave, and the EEPROM is not written.
    EXPECT_EQ(b->chip().program(), program);
    EXPECT_EQ(b->chip().data(), data);
    EXPECT_EQ(b->chip().config(), config);
    EXPECT_FALSE(b->session.loaderInCard());
    EXPECT_EQ(b->eeprom().cells(), cells);
    const std::string status = b->front.status();
    EXPECT_EQ(status.substr(status.size() - (r.ok ? 3 : 13)), r.ok ? "Ok!" : "Ошибка!");
    if (r.flow.files.empty()) continue;
    // Every file but the card EEPROM's is saved; that one only when its check held.
    for (size_t i = 0; i + 1 < r.flow.files.size(); ++i) {
      EXPECT_TRUE(std::filesystem::exists(b->path(r.flow.files[i]))) << r.flow.files[i];
    }
    const std::string eeFile = b->path(r.flow.files.back());
    EXPECT_EQ(std::filesystem::exists(eeFile), r.ok);
    if (!r.ok) continue;
    std::vector<uint8_t> expected = cells;
    if (!r.fast) expected[r.at] ^= 0x08;  // what the exchange of old cannot see
    EXPECT_EQ(ReadBytes(eeFile), expected);
  }
}

// The loader ends a fast write early: 'E' (its EEPROM did not acknowledge) or another
// character in place of the k-th '2'. The host tells it as one byte at a time tells the same
// end at the chunk's first byte, "bad ask" with that byte's number, after the line has
// fallen quiet; the open box drops the bytes sent ahead, obeys none of them, and the card
// EEPROM holds exactly what it holds one byte at a time.
TEST(FastExchange, AWriteTheLoaderEndsEarlyEndsAsItDoesOneByteAtATime) {
  struct Flow {
    const char* name;
    int card;
    bool (Session::*run)();
  };
  const Flow picWrite{"PIC EEPROM write", 3, &Session::btWritePicEEClick};  // 32-byte pages
  const Flow avrWrite{"AVR EEPROM write", 12, &Session::btAVR_WR_EEClick};  // 64-byte pages
  const Flow jupiter{"AVR EEPROM write", 8, &Session::btAVR_WR_EEClick};    // 16-byte pages
  struct Row {
    const Flow& flow;
    uint32_t request;  // the fast write's request (from 1) that comes wrong
    uint8_t value;
  };
  const Row rows[] = {
      {picWrite, 1, 'E'},  {picWrite, 2, 'E'},  {picWrite, 3, '1'},    {picWrite, 16, 'E'},
      {avrWrite, 1, 'E'},  {avrWrite, 3, 'E'},  {avrWrite, 5, 0x00},   {avrWrite, 16, 'E'},
      {jupiter, 2, 'E'},   {jupiter, 7, 0xB2},
  };
  constexpr size_t kImage = 256;  // 16 requests of the fast write
  for (const uint64_t latencyMs : {0, 16}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.flow.name) + " on card " + std::to_string(r.flow.card) +
                   ", request " + std::to_string(r.request) + " is " + std::to_string(r.value) +
                   ", adapter latency " + std::to_string(latencyMs));
      struct Outcome {
        bool ok = false;
        std::vector<std::string> events;
        std::vector<uint8_t> eeprom;
        Images images;
        uint64_t commandBytes = 0, dropped = 0;
        std::vector<uint16_t> program;
      };
      const auto run = [&](bool fast) {
        auto b = FastBench(r.flow.card, fast);
        b->link.setAdapterLatencyNs(latencyMs * 1'000'000);
        if (IsPicCard(r.flow.card)) {
          FillPicCard(*b, 2);
          LoadPicFiles(*b, 3, kImage);
        } else {
          FillAvrCard(*b, 5);
          LoadAvrFiles(*b, 6, kImage);
        }
        b->front.clearRecord();
        // One at a time the same end comes at the request for the chunk's first byte.
        b->box().faults().badRequestAt = 16 * (r.request - 1) + 1;
        b->box().faults().badRequestValue = r.value;
        Outcome o;
        o.ok = (b->session.*r.flow.run)();
        // The rescue file's name holds the bench's folder and the time of the run.
        static const std::regex kStamp("[0-9]{8}-[0-9]{6}");
        for (std::string e : b->front.events) {
          for (size_t at; (at = e.find(b->dir)) != std::string::npos;) e.replace(at, b->dir.size(), "DIR");
          o.events.push_back(std::regex_replace(e, kStamp, "TIME"));
        }
        o.eeprom = b->eeprom().cells();
        o.images = b->im();
        o.commandBytes = b->box().commandBytes();
        o.dropped = b->box().droppedAhead();
        o.program = b->chip().program();
        return o;
      };
      const Outcome one = run(false);
      const Outcome fast = run(true);
      EXPECT_FALSE(fast.ok);
      const std::string told = "Карточка не отвечает (bad ask) " +
                               std::to_string(16 * (r.request - 1) + 1) + " " + std::to_string(r.value);
      EXPECT_NE(::testing::PrintToString(fast.events).find(told), std::string::npos)
          << ::testing::PrintToString(fast.events);
      EXPECT_EQ(fast.events, one.events);
      EXPECT_EQ(fast.eeprom, one.eeprom);
      EXPECT_EQ(fast.program, one.program);
      EXPECT_EQ(fast.images.msCheck, one.images.msCheck);
      EXPECT_EQ(fast.commandBytes, one.commandBytes) << "a byte sent ahead was obeyed as a command";
      EXPECT_GT(fast.dropped, 0u) << "bytes sent ahead were dropped";
      EXPECT_EQ(one.dropped, 0u);
    }
  }
}

// The fast write's shape on the host link: 'E' and the family's bit time, the first 32 data
// bytes at once without a purge, then 16 more after each '2' it reads, and the power-off once
// the last '2' has come; the fast read: 'D' and the bit time, then n + 2 bytes.
TEST(FastExchange, TheHostSendsTwoChunksAheadAndOneAfterEachRequest) {
  for (const int card : {1, 11}) {
    SCOPED_TRACE(CardTypeText(card));
    auto b = FastBench(card, /*fast=*/true);
    // The transfers alone, with no loader written: the stand-in serves the card.
    b->box().faults().scriptedLoader = true;
    ShapeLink shape(b->link);
    Session session(b->front, shape);
    session.choosePort("SIM");
    ASSERT_TRUE(session.commands().fastExchange());
    const std::vector<uint8_t> image = Pattern(200, 1);  // padded to whole pages
    MemImage& work = session.images().msWork;
    OpContext c{session.commands(), session.comm(), session.images(), session.fields(), card,
                b->front};
    session.cbxChipChange(card);
    work.assign(image);
    shape.log.clear();
    ASSERT_TRUE(CardEeWrite(c)) << ::testing::PrintToString(b->front.messages());
    const uint8_t bit = IsPicCard(card) ? 64 : 32;
    const size_t page = EeWritePage(session.fields().EeType);
    const size_t padded = (image.size() + page - 1) / page * page;
    using E = ShapeLink::Event;
    const auto& log = shape.log;
    const auto e = std::find_if(log.begin(), log.end(), [](const E& x) { return x.b == 'E'; });
    ASSERT_NE(e, log.end());
    ASSERT_EQ(e[1].kind, E::Purged);
    EXPECT_EQ(e[1].b, bit);
    size_t at = static_cast<size_t>(e - log.begin()) + 2;
    size_t data = 0, requests = 0, maxAhead = 0;
    for (; at < log.size() && !(log[at].kind == E::Purged && log[at].b == 'b'); ++at) {
      if (log[at].kind == E::Ahead) {
        EXPECT_EQ(log[at].b, data < image.size() ? image[data] : kFillByte) << data;
        ++data;
      } else if (log[at].kind == E::Received) {
        EXPECT_EQ(log[at].b, '2');
        ++requests;
        EXPECT_EQ(data, std::min<size_t>(padded, 32 + 16 * (requests - 1))) << "at request " << requests;
      } else {
        ADD_FAILURE() << "a purged byte in the write: " << int(log[at].b);
      }
      maxAhead = std::max(maxAhead, data - std::min(data, 16 * requests));
    }
    EXPECT_EQ(data, padded);
    EXPECT_EQ(requests, padded / 16);
    EXPECT_LE(maxAhead, 32u);
    EXPECT_EQ(std::vector<uint8_t>(b->eeprom().cells().begin(), b->eeprom().cells().begin() + 200),
              image);

    shape.log.clear();
    ASSERT_TRUE(CardEeVerify(c)) << ::testing::PrintToString(b->front.messages());
    const auto d = std::find_if(log.begin(), log.end(), [](const E& x) { return x.b == 'D'; });
    ASSERT_NE(d, log.end());
    EXPECT_EQ(d[1].b, bit);
    const size_t received = static_cast<size_t>(std::count_if(
        d, log.end(), [](const E& x) { return x.kind == E::Received; }));
    EXPECT_EQ(received, 200u + 2u + 2u) << "the cells, the check, and the power-off's acks";
  }
}

}  // namespace
}  // namespace tarvik::test
