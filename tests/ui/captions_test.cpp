// Every caption the program must show, with the object name it goes by: the main window's
// groups, buttons, labels and menus, and the dialogs' captions and controls. One table, so
// a changed text or name anywhere fails here.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>

#include "tests/ui/fixture.h"

namespace tarvik::ui::test {
namespace {

// The text a control shows, whatever its kind.
std::optional<QString> Caption(const QObject* o) {
  if (auto* w = qobject_cast<const QAbstractButton*>(o)) return w->text();
  if (auto* w = qobject_cast<const QLabel*>(o)) return w->text();
  if (auto* w = qobject_cast<const QGroupBox*>(o)) return w->title();
  if (auto* w = qobject_cast<const QLineEdit*>(o)) return w->text();
  if (auto* w = qobject_cast<const QAction*>(o)) return w->text();
  if (auto* w = qobject_cast<const QMenu*>(o)) return w->title();
  if (auto* w = qobject_cast<const QWidget*>(o); w && w->isWindow()) return w->windowTitle();
  return std::nullopt;
}

struct Shown {
  const char* window;  // fmMain, fmPort, …
  const char* name;    // object name; "" when only the text is fixed
  const char* text;
};

const Shown kShown[] = {
    // The main window outside the notebook.
    {"fmMain", "lbStatus", "Состояние"},
    {"fmMain", "Label1", "Программируем:"},
    // PIC page.
    {"fmMain", "", " Файлы "},
    {"fmMain", "btPic_File_Name", "PIC "},
    {"fmMain", "btPic_EE_File_Name", "EEPROM"},
    {"fmMain", "", " Прочитать "},
    {"fmMain", "btReadPic", "PIC"},
    {"fmMain", "btReadPIC_EE", "EEPROM"},
    {"fmMain", "btPicReadCard", "Карту"},
    {"fmMain", "", " Записать "},
    {"fmMain", "btWritePic", "PIC"},
    {"fmMain", "btWritePicEE", "EEPROM"},
    {"fmMain", "btPicWriteCard", "Карту"},
    {"fmMain", "", " Конфигурация PIC-a "},
    {"fmMain", "edPIC_CF", "FFFF"},
    {"fmMain", "btPIC_Write_CF", "Записать"},
    {"fmMain", "SpeedButton22", "Стереть PIC"},
    {"fmMain", "btPIC_Read_CF", "Прочитать"},
    {"fmMain", "", "ID:"},
    {"fmMain", "lbPIC_ID", ""},
    // AVR page.
    {"fmMain", "btAVR_PM_File", "AVR Flash"},
    {"fmMain", "btAVR_DM_File", "AVR Int EEPROM"},
    {"fmMain", "btAVR_EE_File", "Ext EEPROM"},
    {"fmMain", "btAVR_RD_PM", "AVR Flash"},
    {"fmMain", "btAVR_RD_DM", "AVR Int EEPROM"},
    {"fmMain", "btAVR_RD_EE", "Ext EEPROM"},
    {"fmMain", "btAVR_RD_CARD", "Карту"},
    {"fmMain", "btAVR_WR_PM", "AVR Flash"},
    {"fmMain", "btAVR_WR_DM", "AVR Int EEPROM"},
    {"fmMain", "btAVR_WR_EE", "Ext EEPROM"},
    {"fmMain", "btAVR_WR_CARD", "Карту"},
    {"fmMain", "GroupBox5", " Режим защиты AVR-a "},
    {"fmMain", "btAVR_WR_LB", "Установить защиту"},
    {"fmMain", "btAVR_Erase", "Стереть AVR"},
    {"fmMain", "btAVR_RD_LB", "Прочитать ID"},
    {"fmMain", "", "AVR ID:"},
    {"fmMain", "lbAVR_ID", ""},
    // Menus; an item goes by the name of its handler's control.
    {"fmMain", "", "Файл"},
    {"fmMain", "N5", "Перечитать файлы"},
    {"fmMain", "N4", "Очистить имена файлов"},
    {"fmMain", "N2", "Выход"},
    {"fmMain", "", "Избранное"},
    {"fmMain", "", "Добавить"},
    {"fmMain", "miSortFavor", "Упорядочить"},
    {"fmMain", "", "Настройки"},
    {"fmMain", "miPort", "Выбрать COM-порт"},
    {"fmMain", "miCard", "Сигнал наличия карты"},
    {"fmMain", "", "Режим"},
    {"fmMain", "SmartMouse", "Эмуляция \"Smart Mouse\" (безопасный)"},
    {"fmMain", "SmartMouse1", "Эмуляция \"Smart Mouse\" (принудительный)"},
    {"fmMain", "JDM", "Эмуляция \"JDM\", \"PonyProg\" (PIC, EEPROM)"},
    {"fmMain", "PonyProgPIC", "Эмуляция \"JDM\", \"PonyProg\" (AVR)"},
    {"fmMain", "", "Помощь"},
    // Port dialog.
    {"fmPort", "fmPort", "Выберите порт"},
    {"fmPort", "", "Ok"},
    {"fmPort", "", "Отмена"},
    // Card-presence dialog.
    {"fmCheckCard", "fmCheckCard", "Настройки"},
    {"fmCheckCard", "chbChEn", "Проверять наличие карты"},
    {"fmCheckCard", "chbChInv", "Инвертировать сигнал наличия карты"},
    {"fmCheckCard", "", "Ok"},
    // Favourites ordering dialog.
    {"fmItems", "fmItems", "Избранное"},
    {"fmItems", "btUp", "Вверх"},
    {"fmItems", "btDown", "Вниз"},
    {"fmItems", "btDel", "Удалить"},
    {"fmItems", "btOk", "Ok"},
    {"fmItems", "btEx", "Выход"},
    // Favourite name dialog.
    {"fmFavorName", "fmFavorName", "Введите символическое имя"},
    {"fmFavorName", "Edit1", "Избранное 1"},
    {"fmFavorName", "Button1", "Ok"},
    {"fmFavorName", "Button2", "Cancel"},
    // Dump viewer.
    {"fmDump", "fmDump", "Dump"},
};

TEST_F(UiTest, EveryCaptionAndNameAsTheProgramMustShowThem) {
  app = std::make_unique<TarvikApp>(link, settingsPath());
  const std::vector<QWidget*> windows = {&app->main,  &app->port,      &app->checkCard,
                                         &app->items, &app->favorName, &app->dump};
  auto window = [&](const char* name) -> QWidget* {
    for (QWidget* w : windows)
      if (w->objectName() == name) return w;
    return nullptr;
  };
  for (const Shown& s : kShown) {
    SCOPED_TRACE(std::string(s.window) + " " + s.name + " \"" + s.text + "\"");
    QWidget* w = window(s.window);
    ASSERT_NE(w, nullptr);
    std::vector<const QObject*> all = {w};
    for (const QObject* o : w->findChildren<QObject*>()) all.push_back(o);
    const QObject* found = nullptr;
    for (const QObject* o : all) {
      const std::optional<QString> caption = Caption(o);
      if (!caption) continue;
      if (*s.name != '\0' ? o->objectName() == s.name : *caption == s.text) {
        found = o;
        break;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Caption(found).value_or(""), QString(s.text));
  }
  // The lists and the other named controls.
  ASSERT_NE(app->main.cbxChip, nullptr);
  ASSERT_EQ(app->main.cbxChip->count(), kCardTypeCount);
  for (int i = 0; i < kCardTypeCount; ++i)
    EXPECT_EQ(app->main.cbxChip->itemText(i), QString(CardTypeText(i)));
  auto* port = app->port.findChild<QComboBox*>("cbxPort");
  ASSERT_NE(port, nullptr);
  QStringList ports;
  for (int i = 0; i < port->count(); ++i) ports << port->itemText(i);
  EXPECT_EQ(ports.mid(0, 5), (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5"}));
  auto* bar = app->main.findChild<QProgressBar*>("ProgressBar1");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  for (const char* name : {"Notebook1", "Image1", "stPIC_Favor", "stAVR_Favor", "lbPicFileName",
                           "lbEEFileName", "lbAVR_PM_File", "lbAVR_DM_File", "lbAVR_EE_File"})
    EXPECT_NE(app->main.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_NE(app->items.findChild<QListWidget*>("ListBox1"), nullptr);
  for (const char* name : {"nbDump", "TabSet1", "sgDump1", "sgDump2", "sgDump3", "sgDump4",
                           "lbDump1", "lbDump2", "lbDump3", "lbDump4"})
    EXPECT_NE(app->dump.findChild<QWidget*>(name), nullptr) << name;
  // The menus in their order on the bar, and the items of each in theirs.
  QStringList menus;
  for (const QAction* a : app->main.menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus.mid(0, 5), (QStringList{"Файл", "Избранное", "Настройки", "Режим", "Помощь"}));
  // The items of a menu, separators as "-"; other items may stand between them.
  auto items = [&](const char* title) {
    QStringList out;
    for (const QMenu* m : app->main.menuBar()->findChildren<QMenu*>())
      if (m->title() == title)
        for (const QAction* a : m->actions()) out << (a->isSeparator() ? "-" : a->text());
    return out;
  };
  auto inOrder = [](const QStringList& have, const QStringList& want) {
    qsizetype at = 0;
    for (const QString& w : want) {
      at = have.indexOf(w, at);
      if (at < 0) return false;
      ++at;
    }
    return true;
  };
  const struct {
    const char* menu;
    QStringList items;
  } wanted[] = {
      {"Файл", {"Перечитать файлы", "Очистить имена файлов", "-", "Выход"}},
      {"Избранное", {"Добавить", "Упорядочить", "-"}},
      {"Настройки", {"Выбрать COM-порт", "Сигнал наличия карты"}},
      {"Режим",
       {"Эмуляция \"Smart Mouse\" (безопасный)", "Эмуляция \"Smart Mouse\" (принудительный)",
        "Эмуляция \"JDM\", \"PonyProg\" (PIC, EEPROM)", "Эмуляция \"JDM\", \"PonyProg\" (AVR)"}},
  };
  for (const auto& m : wanted) {
    EXPECT_TRUE(inOrder(items(m.menu), m.items))
        << m.menu << ": " << items(m.menu).join(" | ").toStdString();
  }
}

}  // namespace
}  // namespace tarvik::ui::test
