// Favourites: the name dialog, the menu entries, the ordering dialog and what is saved.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>
#include <QTextDocument>

#include "tests/ui/fixture.h"
#include "ui/items.h"

namespace tarvik::ui::test {
namespace {

class Favourites : public UiTest {
 protected:
  // "Добавить" with this name typed into the name dialog and Ok pressed.
  void add(const QString& name) {
    answer([name](QDialog& d) {
      d.findChild<QLineEdit*>("Edit1")->setText(name);
      ClickButton("Button1")(d);
    });
    trigger("miAddFavor");
  }
  // The captions of the favourites menu after its three fixed entries.
  std::vector<std::string> menuEntries() {
    std::vector<std::string> names;
    const QList<QAction*> actions = find<QMenu>("mnFavor")->actions();
    EXPECT_EQ(actions[0]->objectName(), "miAddFavor");
    EXPECT_EQ(actions[1]->objectName(), "miSortFavor");
    EXPECT_TRUE(actions[2]->isSeparator());
    for (qsizetype i = 3; i < actions.size(); ++i)
      names.push_back(actions[i]->text().toStdString());
    return names;
  }
  // Opens "Упорядочить", lets `work` act on the dialog, then presses `button`.
  void order(std::function<void(TfmItems&)> work, const char* button) {
    answer([work, button](QDialog& d) {
      work(static_cast<TfmItems&>(d));
      ClickButton(button)(d);
    });
    trigger("miSortFavor");
  }
  using Names = std::vector<std::string>;
};

TEST_F(Favourites, AddTakesThePageFilesAndTheNameDialogKeepsItsText) {
  Settings s;
  s.PIC = file("missing.hex");
  writeSettings(s);
  start();
  std::string atFirstOpen;
  answer([&](QDialog& d) {
    atFirstOpen = d.findChild<QLineEdit*>("Edit1")->text().toStdString();
    EXPECT_EQ(d.focusWidget(), d.findChild<QLineEdit*>("Edit1"));
    d.findChild<QLineEdit*>("Edit1")->setText("Мой & набор");
    ClickButton("Button1")(d);
  });
  trigger("miAddFavor");
  EXPECT_EQ(atFirstOpen, "Избранное 1");
  EXPECT_EQ(menuEntries(), Names{"Мой && набор"});  // shown with its "&", not as a shortcut
  EXPECT_EQ(find<QLabel>("stPIC_Favor")->text().toStdString(), "Мой & набор");

  // Cancel adds nothing and leaves the favourite label; the dialog kept the typed text.
  answer([&](QDialog& d) {
    atFirstOpen = d.findChild<QLineEdit*>("Edit1")->text().toStdString();
    ClickButton("Button2")(d);
  });
  trigger("miAddFavor");
  EXPECT_EQ(atFirstOpen, "Мой & набор");
  answer([](QDialog&) {});  // closed by the frame: Cancel
  trigger("miAddFavor");
  EXPECT_EQ(menuEntries().size(), 1u);
  EXPECT_EQ(find<QLabel>("stPIC_Favor")->text().toStdString(), "Мой & набор");

  stop();
  const Settings saved = savedSettings();
  ASSERT_EQ(saved.favourites.size(), 1u);
  EXPECT_EQ(saved.favourites[0].Name, "Мой & набор");
  EXPECT_EQ(saved.favourites[0].group.File1, file("missing.hex"));
  EXPECT_EQ(saved.favourites[0].group.File3, "");
  EXPECT_EQ(saved.favourites[0].group.Chip, kCardTypes[0].text);
}

TEST_F(Favourites, EntriesOfTheSameNameEachApplyTheirOwnCardAndPage) {
  start();
  add("x");  // PIC card, PIC page
  chooseCard(9);
  ASSERT_EQ(app->main.Notebook1->currentIndex(), 1);
  add("x");  // AVR card, AVR page
  EXPECT_EQ(menuEntries(), (Names{"x", "x"}));

  find<QMenu>("mnFavor")->actions()[3]->trigger();
  EXPECT_EQ(app->main.Notebook1->currentIndex(), 0);
  EXPECT_EQ(app->main.cbxChip->currentIndex(), 0);
  EXPECT_EQ(find<QLabel>("stPIC_Favor")->text().toStdString(), "x");

  find<QMenu>("mnFavor")->actions()[4]->trigger();
  EXPECT_EQ(app->main.Notebook1->currentIndex(), 1);
  EXPECT_EQ(app->main.cbxChip->currentIndex(), 9);
  EXPECT_EQ(find<QLabel>("stAVR_Favor")->text().toStdString(), "x");
}

TEST_F(Favourites, OrderingDialogMovesDeletesAndAppliesOnlyOnOk) {
  start();
  for (const char* n : {"A", "B", "C", "D"}) add(n);

  order(
      [](TfmItems& d) {
        d.ListBox1->setCurrentRow(0);
        d.btDown->click();  // B A C D
        d.btDown->click();  // B C A D
        d.btDel->click();   // B C D
      },
      "btEx");
  EXPECT_EQ(menuEntries(), (Names{"A", "B", "C", "D"}));

  order(
      [](TfmItems& d) {
        EXPECT_EQ(d.ListBox1->count(), 4);  // refilled from the menu
        d.btUp->click();                    // nothing selected: nothing happens
        d.btDel->click();
        EXPECT_EQ(d.ListBox1->count(), 4);
        d.ListBox1->setCurrentRow(3);
        d.btDown->click();  // already last
        d.btUp->click();    // A B D C
        d.ListBox1->setCurrentRow(0);
        d.btUp->click();   // already first
        d.btDel->click();  // B D C
        d.btDel->click();  // the removed line was the selected one: nothing selected now
      },
      "btOk");
  EXPECT_EQ(menuEntries(), (Names{"B", "D", "C"}));

  stop();
  Names saved;
  for (const Favourite& f : savedSettings().favourites) saved.push_back(f.Name);
  EXPECT_EQ(saved, (Names{"B", "D", "C"}));
}

TEST_F(Favourites, DragAndDropPutsTheLineAtTheDropTarget) {
  TfmItems items;
  items.show();
  auto list = [&] {
    Names names;
    for (int i = 0; i < items.ListBox1->count(); ++i)
      names.push_back(items.ListBox1->item(i)->text().toStdString());
    return names;
  };
  auto centre = [&](int row) {
    return items.ListBox1->visualItemRect(items.ListBox1->item(row)).center();
  };
  const QPoint belowLast = centre(3) + QPoint(0, 40);
  const QPoint outside(-5, 5);

  items.fill({"A", "B", "C", "D"});
  items.ListBox1->setCurrentRow(0);
  items.ListBox1->dropLineAt(centre(2));
  EXPECT_EQ(list(), (Names{"B", "C", "A", "D"}));

  items.fill({"A", "B", "C", "D"});
  items.ListBox1->setCurrentRow(0);
  items.ListBox1->dropLineAt(centre(1));  // on the line below: one place down
  EXPECT_EQ(list(), (Names{"B", "A", "C", "D"}));

  items.fill({"A", "B", "C", "D"});
  items.ListBox1->setCurrentRow(0);
  items.ListBox1->dropLineAt(belowLast);
  EXPECT_EQ(list(), (Names{"B", "C", "D", "A"}));
  EXPECT_EQ(items.order(), (std::vector<int>{1, 2, 3, 0}));

  items.fill({"A", "B", "C", "D"});
  items.ListBox1->setCurrentRow(3);
  items.ListBox1->dropLineAt(centre(0));
  EXPECT_EQ(list(), (Names{"D", "A", "B", "C"}));
  items.ListBox1->dropLineAt(outside);
  EXPECT_EQ(list(), (Names{"D", "A", "B", "C"}));

  items.fill({"A", "B", "C", "D"});  // nothing selected
  items.ListBox1->dropLineAt(centre(2));
  EXPECT_EQ(list(), (Names{"A", "B", "C", "D"}));
}

// Names and file names are free text: what looks like markup is shown as typed.
TEST_F(Favourites, NamesAndFileNamesAreShownAsTyped) {
  const std::string missing = file("<s>gone.hex");
  const std::string ee = file("<s>ee.bin");
  QFile eeFile(QString::fromStdString(ee));
  ASSERT_TRUE(eeFile.open(QIODevice::WriteOnly));
  eeFile.write("abcd");
  eeFile.close();
  Settings s;
  s.PIC = missing;
  s.PIC_EE = ee;
  writeSettings(s);
  app = std::make_unique<TarvikApp>(link, settingsPath());
  app->front.scriptAnswers(true);
  Qt::TextFormat messageFormat = Qt::AutoText;
  answer([&](QDialog& d) {
    auto* text = d.findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(text, nullptr);
    messageFormat = text->textFormat();
  });
  showMain();
  ASSERT_EQ(countShown("Файл не найден: " + missing), 1);
  EXPECT_EQ(messageFormat, Qt::PlainText);
  // The hint as a tool tip shows it.
  const QString tip = find<QWidget>("lbEEFileName")->toolTip();
  QTextDocument shown;
  shown.setHtml(tip);
  EXPECT_EQ((Qt::mightBeRichText(tip) ? shown.toPlainText() : tip).toStdString(), ee + " SIZE = 4");
  EXPECT_EQ(app->front.hint(Label::EEFileName), ee + " SIZE = 4");
  add("<s>Карта");
  auto* label = find<QLabel>("stPIC_Favor");
  ASSERT_EQ(label->text().toStdString(), "<s>Карта");
  EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(label->text()));
}

}  // namespace
}  // namespace tarvik::ui::test
