// --screenshot: the pictures of a whole-card read are made only when the read ran to its end;
// otherwise the run says why on stderr and ends with 1.
#include <QDir>
#include <QFile>

#include "tests/ui/fixture.h"

namespace tarvik::ui::test {
namespace {

TEST_F(UiTest, ScreenshotsOfAReadNeedABoxAndSayWhyWithoutOne) {
  const struct {
    bool boxAnswers;
    int exitCode;
  } cases[] = {{true, 0}, {false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boxAnswers ? "box" : "no box");
    const QString out = dir.filePath(c.boxAnswers ? "with-box" : "without-box");
    link.mute = !c.boxAnswers;
    app = std::make_unique<TarvikApp>(link, dir.filePath("scratch.ini"));
    testing::internal::CaptureStderr();
    const int code = RunScreenshots(*app, out);
    const std::string err = testing::internal::GetCapturedStderr();
    app.reset();
    link.mute = false;
    EXPECT_EQ(code, c.exitCode);
    EXPECT_TRUE(QFile::exists(QDir(out).filePath("port-dialog.png")));  // needs no box
    EXPECT_EQ(QFile::exists(QDir(out).filePath("dump.png")), c.boxAnswers);
    EXPECT_EQ(QFile::exists(QDir(out).filePath("dump-eeprom.png")), c.boxAnswers);
    if (c.boxAnswers) {
      EXPECT_EQ(err.find("tarvik:"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("tarvik: the whole-card read on the port COM2 did not run to its end "
                         "(status line \""),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("message \"Нет связи с программатором"), std::string::npos) << err;
      EXPECT_NE(err.find("so dump.png and dump-eeprom.png were not made"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarvik::ui::test
