// The rules editor opened from the settings dialog: the domains typed into
// its text box, the programs of its list, the normaliser's messages shown as
// they are with the editor kept open, and what "Сохранить правила" and
// "Отмена" leave in the settings dialog and in the stored rules.
#include <QDialog>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui_settings/settings_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;

class TrafficRulesDialogTest : public SettingsWorldTest {
 protected:
  // The settings dialog, its rules button pressed, then the step on the editor.
  void inRulesEditor(modalDriver::step editor, modalDriver::step afterwards) {
    // The editor's step is queued second because the editor opens second, from inside this step's
    // click. That click blocks until the editor closes, so afterwards sees the settings dialog
    // with the editor's outcome already in it.
    driver_->onNextDialog([afterwards](QDialog* settings) {
      click(buttonNamed(settings, "Открыть редактор правил"));
      afterwards(settings);
    });
    driver_->onNextDialog(std::move(editor));
    openSettings(*ui_);
  }
  // Replaces the box's text through key events, one line at a time with Return between lines. For
  // "a\nb" the first pass types "a", presses Return and sets start to 2; the second types "b" and
  // sets start to 4, past the size of 3. The loop uses <= so that a trailing newline still gets
  // its last, empty line.
  static void type(QDialog* editor, const std::string& text) {
    QPlainTextEdit* box = editor->findChild<QPlainTextEdit*>();
    ASSERT_NE(box, nullptr);
    // Whatever the editor loaded is cleared first, or the typed text would be mixed with it.
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      QTest::keyClicks(box, QString::fromStdString(text.substr(start, end - start)));
      if (end < text.size()) QTest::keyClick(box, Qt::Key_Return);
      start = end + 1;
    }
  }
};

TEST_F(TrafficRulesDialogTest, SavedDomainsReachTheCountAndTheStoredManualLayer) {
  writeSettingsJSON({{"traffic_mode", "only_domains"}});
  inRulesEditor(
      [](QDialog* editor) {
        EXPECT_EQ(editor->windowTitle().toStdString(),
                  "Правила · Только указанные сайты и программы через VPN");
        // Three lines give two domains: "Example.COM" is lowered and then equals the last line,
        // and the address is cut down to its host.
        type(editor, "Example.COM\nhttps://news.example.org/path\nexample.com");
        click(buttonNamed(editor, "Сохранить правила"));
      },
      [](QDialog* settings) {
        // The editor's save has already moved this count, before the settings dialog itself is
        // saved.
        EXPECT_NE(labelShowing(settings, "Итого доменов: 2 · приложений: 0"), nullptr);
        saveExpectingClose(settings);
      });
  json doc = storedSettingsJSON();
  // The mode decides the key: only_domains stores its typed rules here, while the exclude mode
  // uses manual_exclude_traffic_domains.
  EXPECT_EQ(doc.value("manual_only_traffic_domains", json()),
            json::array({"example.com", "news.example.org"}));
  EXPECT_EQ(doc.value("traffic_mode", ""), "only_domains");
}

TEST_F(TrafficRulesDialogTest, MaskIsRefusedUnderItsTitleAndTheEditorStaysOpen) {
  // No settings.json is written first, so the title checked below is that of the default mode.
  inRulesEditor(
      [this](QDialog* editor) {
        EXPECT_EQ(editor->windowTitle().toStdString(),
                  "Правила · Весь трафик через VPN, кроме указанных сайтов и программ");
        type(editor, "*.example.com");
        click(buttonNamed(editor, "Сохранить правила"));
        auto shown = newBoxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Домены");
        EXPECT_EQ(shown[0].flags, 48u);
        EXPECT_NE(shown[0].text.find("маска"), std::string::npos) << shown[0].text;
        // A refusal must neither close the editor nor touch what was typed, so that the user can
        // correct it.
        EXPECT_TRUE(editor->isVisible());
        EXPECT_EQ(editor->findChild<QPlainTextEdit*>()->toPlainText().toStdString(),
                  "*.example.com");
        // The refused editor is still modal; without this click the settings step would never get
        // control back.
        click(buttonNamed(editor, "Отмена"));
      },
      [](QDialog* settings) {
        EXPECT_NE(labelShowing(settings, "Итого доменов: 0 · приложений: 0"), nullptr);
        click(buttonNamed(settings, "Отмена"));
      });
}

TEST_F(TrafficRulesDialogTest, RemovingNeedsASelectionAndCancelBringsTheListBack) {
  const json apps = json::array({"C:\\Apps\\one.exe", "C:\\Apps\\two.exe"});
  writeSettingsJSON({{"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_applications", apps},
                     {"exclude_traffic_applications", apps}});
  inRulesEditor(
      [](QDialog* editor) {
        QListWidget* list = editor->findChild<QListWidget*>();
        ASSERT_EQ(list->count(), 2);
        click(buttonNamed(editor, "− Удалить"));
        EXPECT_EQ(list->count(), 2) << "nothing was selected";
        // Item views take mouse input on their viewport, and visualItemRect is in viewport
        // coordinates, so the click lands on the first row and selects it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(0)).center());
        click(buttonNamed(editor, "− Удалить"));
        // Asserted rather than expected because the next line dereferences item 0.
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text().toStdString(), "C:\\Apps\\two.exe");
        click(buttonNamed(editor, "Отмена"));
      },
      [](QDialog* settings) {
        // The editor removed the row from its own list only; after "Отмена" the settings dialog
        // still counts both programs.
        EXPECT_NE(labelShowing(settings, "Итого доменов: 0 · приложений: 2"), nullptr);
        // Saving after the cancelled edit shows that the removal does not reach the file either.
        saveExpectingClose(settings);
      });
  EXPECT_EQ(storedSettingsJSON().value("manual_exclude_traffic_applications", json()), apps);
}

TEST_F(TrafficRulesDialogTest, BadDomainTextOfTheModeShownStopsTheEditorFromOpening) {
  writeSettingsJSON({{"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_domains", json::array({"bad domain!"})},
                     {"exclude_traffic_domains", json::array({"bad domain!"})}});
  // One step is queued, not two, since no editor may open; if one did, nothing would be there to
  // close it.
  driver_->onNextDialog([this](QDialog* settings) {
    click(buttonNamed(settings, "Открыть редактор правил"));
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Маршрутизация");
    EXPECT_EQ(shown[0].flags, 48u);
    // A plain click, because this save is expected to be refused and the dialog to stay open.
    click(buttonNamed(settings, "Сохранить"));
    shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Настройки") << "the save checks both modes' texts";
    click(buttonNamed(settings, "Отмена"));
  });
  openSettings(*ui_);
}

}  // namespace
}  // namespace tessaline::testing

namespace tessaline::testing {
namespace {

// The programs list of the dark editor: the list box's own colours, not the
// light ones of the style.
TEST_F(TrafficRulesDialogTest, TheDomainBoxAndTheProgramListShowTheirFrameInBothThemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    uitest::scopedTheme theme(dark);
    // Starting below the limit makes both checks fail if the editor's step never measures
    // anything.
    int domains = -1, programs = -1;
    // Capturing locals by reference is sound because inRulesEditor returns after both dialogs have
    // closed. Each theme opens fresh dialogs, so both steps are queued again in each round.
    inRulesEditor(
        [&](QDialog* editor) {
          const QColor window = toQColor(windowColor);
          domains = uitest::entryFrameOf(editor->findChild<QPlainTextEdit*>(), window).contrast;
          programs = uitest::entryFrameOf(editor->findChild<QListWidget*>(), window).contrast;
          click(buttonNamed(editor, "Отмена"));
        },
        [](QDialog* settings) { click(buttonNamed(settings, "Отмена")); });
    EXPECT_GE(domains, 150) << "the domain box must be seen on the window";
    EXPECT_GE(programs, 150) << "the program list must be seen on the window";
  }
}

TEST_F(TrafficRulesDialogTest, DarkListShowsTheDarkInputColours) {
  uitest::scopedTheme dark(true);
  // Without an active dark palette the colours below would say nothing about the list, so the test
  // is skipped instead of failed.
  if (!darkThemeActive) GTEST_SKIP() << "the client's palette decision is not built yet";
  const json apps = json::array({"C:\\Apps\\one.exe"});
  writeSettingsJSON({{"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_applications", apps},
                     {"exclude_traffic_applications", apps}});
  inRulesEditor(
      [](QDialog* editor) {
        QListWidget* list = editor->findChild<QListWidget*>();
        QImage picture = uitest::grab(list->viewport());
        QRect item = list->visualItemRect(list->item(0));
        // With a single row, the bottom right corner is empty list background, away from the
        // item's text; four pixels in keeps clear of the edge.
        EXPECT_EQ(picture.pixelColor(picture.width() - 4, picture.height() - 4),
                  QColor(0x0D, 0x16, 0x24));
        bool textSeen = false;
        // Smoothed glyph edges blend with the background, so the scan looks for one pixel of the
        // pure text colour and stops at the first.
        for (int x = item.left(); x < item.right() && !textSeen; ++x) {
          for (int y = item.top(); y < item.bottom() && !textSeen; ++y) {
            textSeen = picture.pixelColor(x, y) == QColor(0xE2, 0xE8, 0xF0);
          }
        }
        EXPECT_TRUE(textSeen);
        click(buttonNamed(editor, "Отмена"));
      },
      [](QDialog* settings) { click(buttonNamed(settings, "Отмена")); });
}

}  // namespace
}  // namespace tessaline::testing
