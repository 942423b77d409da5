// A card EEPROM write the loader ends early: the card is pulled out of the socket after the
// 'e' of a write, so the box waits for a '2' that never comes. The host, after its 500 ms
// without an answer, sends 'b': the box must take it as the host's next command (it came
// after a pause), answer it, and answer every command after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"

namespace tarvik::sim {
namespace {

constexpr int kCard = 10;        // FUNCARD: AT90S8515 + 24C64
constexpr uint8_t kCount = 64;   // two pages
constexpr uint64_t kHostWaitNs = OpenBoxLink::kReadTimeoutNs;

struct Case {
  const char* name;
  int bytesBeforePull;  // data bytes the loader took before the card went
  bool ahead;           // the host sends its data ahead of the loader's requests (open box)
};

TEST(OpenBoxEarlyEnd, BoxAnswersTheHostsNextCommandsAfterTheCardWentMidWrite) {
  const Case cases[] = {
      {"pulled before the first request", 0, false},
      {"pulled after 5 bytes, one at a time", 5, false},
      {"pulled after 20 bytes, one at a time", 20, false},
      {"pulled after 9 bytes, data sent ahead", 9, true},
      {"pulled after 40 bytes, data sent ahead", 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBoxLink link(TARVIK_BOX_HEX);
    link.open("sim");
    ASSERT_TRUE(StartLoader(link, kCard, kCount));

    auto ask = [&](std::vector<uint8_t> bytes, size_t n) {
      const std::vector<uint8_t> got = Ask(link, bytes, n);
      return std::string(got.begin(), got.end());
    };
    link.send('e');
    int sent = 0;
    if (c.ahead) {
      std::vector<uint8_t> data(32, 0x5A);
      link.sendAhead(data.data(), data.size());
      sent = 32;
    }
    for (int i = 0; i < c.bytesBeforePull; ++i) {
      uint8_t v = 0;
      ASSERT_TRUE(link.receive(v));
      ASSERT_EQ(v, '2');
      if (!c.ahead || sent < kCount) {
        const uint8_t b = uint8_t(i * 7);
        if (c.ahead) {
          link.sendAhead(&b, 1);
        } else {
          link.send(b);
        }
        ++sent;
      }
    }
    link.box().socket().remove();
    uint8_t v = 0;
    // The '2' that was due does not come; a byte after the pull at most (the loader's last
    // request, already on its way).
    for (int i = 0; i < 2 && link.receive(v); ++i) {
    }
    link.advance(kHostWaitNs);
    EXPECT_EQ(ask({'b'}, 1), "\r");
    EXPECT_EQ(ask({'j'}, 1), "\r");
    EXPECT_EQ(ask({'f'}, 9), "TBOX-1.10");
  }
}

}  // namespace
}  // namespace tarvik::sim
