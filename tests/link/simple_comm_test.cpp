#include "link/simple_comm.h"

#include <gtest/gtest.h>

#include "tests/support/fake_link.h"
#include "tests/support/recording.h"

namespace tarvik {
namespace {

TEST(SimpleCommTest, OpenReportsEachFailureWithItsText) {
  struct Row {
    OpenResult result;
    bool ok;
    std::vector<std::string> messages;
  };
  for (const Row& row :
       {Row{OpenResult::Ok, true, {}}, Row{OpenResult::CannotOpen, false, {"Не могу открыть порт"}},
        Row{OpenResult::NotConfigured, false, {"Порт не настроен"}}}) {
    test::FakeLink link;
    test::RecordingNotifier notifier;
    SimpleComm comm{link, notifier};
    link.openResult = row.result;
    EXPECT_EQ(comm.OpenPort("COM2"), row.ok);
    EXPECT_EQ(link.opened, std::vector<std::string>{"COM2"});
    EXPECT_EQ(notifier.messages(), row.messages);
  }
}

TEST(SimpleCommTest, BytesPassThroughAndASendDropsUnreadAnswers) {
  test::FakeLink link;
  test::RecordingNotifier notifier;
  SimpleComm comm{link, notifier};
  link.script = {{0x41, 0x42}, {0x43}};
  ASSERT_TRUE(comm.OpenPort("COM1"));
  comm.SendByte(0x10);
  uint8_t b = 0;
  ASSERT_TRUE(comm.ReceiveByte(b));
  EXPECT_EQ(b, 0x41);
  comm.SendByte(0x11);  // 0x42 was never read
  ASSERT_TRUE(comm.ReceiveByte(b));
  EXPECT_EQ(b, 0x43);
  EXPECT_FALSE(comm.ReceiveByte(b));
  comm.ClosePort();
  comm.ClosePort();
  EXPECT_FALSE(link.isOpen());
  EXPECT_EQ(link.sent, (std::vector<uint8_t>{0x10, 0x11}));
}

}  // namespace
}  // namespace tarvik
