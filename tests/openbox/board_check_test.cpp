// The board check against the box firmware on simavr, right after a host that died with
// commands in flight: the box is still working through them and answering, and the next
// host's board check must not take those answers for the board text.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ops/session.h"
#include "sim/openbox/open_box_link.h"
#include "tests/support/scripted_front.h"

namespace tarvik::sim {
namespace {

TEST(OpenBoxBoardCheck, AfterAHostThatDiedWithCommandsInFlight) {
  OpenBoxLink link(TARVIK_BOX_HEX);
  link.box().socket().insert(MakeCard(10));  // FUNCARD: AT90S8515
  {
    // The first host: programming mode, then a flash write and a read sent ahead, as a
    // transfer run does, and gone before any answer was read.
    test::ScriptedFront front;
    Session host(front, link);
    host.choosePort("SIM");
    ASSERT_EQ(front.title, " Tarvik! V3.22. Плата: TBOX-1.10 (SIM)");
    ASSERT_TRUE(host.commands().Cmd_i());
    ASSERT_TRUE(host.commands().AvrProgMode());
    std::vector<uint8_t> ahead = {'A', 0, 0};
    for (int i = 0; i < 40; ++i) ahead.insert(ahead.end(), {'u', uint8_t(i), 0x95});
    ahead.insert(ahead.end(), {'A', 0, 0});
    ahead.insert(ahead.end(), 100, 't');
    ASSERT_LE(ahead.size(), kOpenBoxBufferBytes - kOpenBoxBufferMargin);
    link.sendAhead(ahead.data(), ahead.size());
    link.close();
  }
  test::ScriptedFront front;
  Session next(front, link);
  next.choosePort("SIM");
  EXPECT_EQ(front.title, " Tarvik! V3.22. Плата: TBOX-1.10 (SIM)");
  EXPECT_TRUE(next.commands().inFlight());
  EXPECT_EQ(front.messages(), std::vector<std::string>{});
  // The line is quiet again: the next exchange gets its own answers.
  std::array<uint8_t, 3> signature{};
  ASSERT_TRUE(next.commands().Cmd_i());
  ASSERT_TRUE(next.commands().AvrProgMode());
  ASSERT_TRUE(next.commands().AvrReadSig(signature));
  EXPECT_EQ(signature, (std::array<uint8_t, 3>{0x1E, 0x93, 0x01}));
  EXPECT_EQ(link.box().socket().card()->chip.program()[39], 0x9527);  // the dead host's words
}

}  // namespace
}  // namespace tarvik::sim
