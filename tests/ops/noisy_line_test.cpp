// A noisy line: bytes the box was never asked for. The purges before the sends throw them
// away and count them; a read during which any came saves its files but does not end "Ok!".
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

struct Read {
  const char* name;
  int card;
  bool (Session::*run)();
  std::vector<std::string> files;  // the save dialogs' answers
  uint64_t noiseEveryMs;           // an unasked byte this often
  bool endsNoisy;                  // the read gets to its end (else a transfer fails first)
};

const Read kReads[] = {
    {"PIC", 0, &Session::btReadPicClick, {"p.hex"}, 20, true},
    {"PIC card", 0, &Session::btPicReadCardClick, {"p.hex", "e.bin"}, 20, false},
    {"PIC EEPROM", 3, &Session::btReadPIC_EEClick, {"e.bin"}, 20, false},
    {"AVR flash", 10, &Session::btAVR_RD_PMClick, {"f.bin"}, 300, true},
    {"AVR internal EEPROM", 10, &Session::btAVR_RD_DMClick, {"d.bin"}, 50, true},
    {"AVR card", 10, &Session::btAVR_RD_CARDClick, {"f.bin", "d.bin", "x.bin"}, 20, false},
    {"AVR external EEPROM", 10, &Session::btAVR_RD_EEClick, {"x.bin"}, 20, false},
};

void Prepare(Bench& b, const Read& r) {
  FillCard(b, 4);
  for (const std::string& f : r.files) b.front.saveAnswers.push_back(b.path(f));
}

TEST(NoisyLine, AReadDuringNoiseSavesItsFilesButIsNotOk) {
  for (const Read& r : kReads) {
    SCOPED_TRACE(r.name);
    Bench b(r.card);
    Prepare(b, r);
    b.box().setWireTime(true);  // bytes take their time at 115200 baud
    b.box().faults().noiseEveryNs = r.noiseEveryMs * 1'000'000;  // and unasked bytes come
    EXPECT_FALSE((b.session.*r.run)());
    EXPECT_GT(b.link.discarded(), 0u);
    const std::string& status = b.front.statusText;
    EXPECT_EQ(status.find("Ok!"), std::string::npos) << status;
    ASSERT_FALSE(b.front.messages().empty());
    if (!r.endsNoisy) continue;  // the noise broke a transfer first, which said so
    ASSERT_EQ(b.front.messages().size(), 1u) << ::testing::PrintToString(b.front.messages());
    EXPECT_TRUE(status.ends_with(kNoisyLineStatus)) << status;
    EXPECT_EQ(b.front.messages()[0].rfind(kNoisyLine, 0), 0u);
    for (const std::string& f : r.files) EXPECT_TRUE(std::filesystem::exists(b.path(f))) << f;
  }
}

TEST(NoisyLine, AQuietLineDiscardsNothingAndTheReadIsOk) {
  for (const Read& r : kReads) {
    SCOPED_TRACE(r.name);
    Bench b(r.card);
    Prepare(b, r);
    EXPECT_TRUE((b.session.*r.run)()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.link.discarded(), 0u);
    EXPECT_EQ(b.front.statusText.substr(b.front.statusText.size() - 3), "Ok!");
  }
}

}  // namespace
}  // namespace tarvik::test
