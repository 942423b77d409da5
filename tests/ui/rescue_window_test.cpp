// The window's way back after a card run failed with the loader in the card: the message
// that names the rescue file, and "Файл" / "Восстановить карточку".
#include <QFileDialog>
#include <QMessageBox>

#include "tests/ui/fixture.h"

namespace tarvik::ui::test {
namespace {

TEST_F(UiTest, AFailedEepromReadNamesTheRescueFileAndTheFileMenuPutsItBack) {
  start();
  chooseCard(0);
  app->session.setRescueFolder(file("rescue"));
  auto& chip = link.sim.box().card()->chip;
  for (size_t i = 0; i < chip.program().size(); ++i) {
    chip.program()[i] = static_cast<uint16_t>((i * 29 + 5) & 0x3FFF);
  }
  const auto program = chip.program();
  // The box falls dumb once the EEPROM stream has begun.
  link.onSend = [this] {
    if (app->main.lbStatus->text().endsWith("EEPROM...")) link.mute = true;
  };
  answer(AcceptFile(dir.filePath("ee.bin")));
  click("btReadPIC_EE");
  link.onSend = nullptr;
  link.mute = false;
  link.sim.box().switchOffOn();
  const std::string rescue = app->session.rescuePath();
  ASSERT_FALSE(rescue.empty());
  ASSERT_FALSE(app->front.shown.empty());
  EXPECT_EQ(app->front.shown.back(),
            "В карточке LOADER вместо её прошивки. Верните её: \"Файл\" → \"Восстановить карточку\". "
            "Прошивка сохранена в файле: " + rescue);
  EXPECT_NE(chip.program(), program);

  QString startedIn;
  answer([&](QDialog& d) {
    startedIn = static_cast<QFileDialog&>(d).directory().absolutePath();
    AcceptFile(QString::fromStdString(rescue))(d);
  });
  answer(ClickMessageButton(QMessageBox::Ok));
  trigger("miRestoreCard");
  EXPECT_EQ(startedIn.toStdString(), file("rescue"));
  EXPECT_EQ(status(), "PM...CF...Ok!");
  EXPECT_EQ(chip.program(), program);
}

}  // namespace
}  // namespace tarvik::ui::test
