/*
 * Answers the toolkit's requests for a few menu texts with Russian words from a fixed table.
 * installNativeTexts adds a translator to the application object; Qt then asks it with a class
 * name and an English source text, and it returns the first table entry that fits both.
 */
#include "vpn/client/cmd/tessaline/ui/native_texts_windows.h"

#include <string_view>

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

namespace tessaline {
namespace {

// The English text must match the toolkit's source text to the letter, the & marks included:
// "Delete" has none, "&Undo" has one.
struct nativeText {
  std::string_view context;
  std::string_view english;
  const char* russian;
};

// The toolkit's words, by the class that asks for them.
constexpr nativeText kTexts[] = {
    {"QLineEdit", "&Undo", "&Отменить"},
    {"QLineEdit", "&Redo", "&Повторить"},
    {"QLineEdit", "Cu&t", "Вы&резать"},
    {"QLineEdit", "&Copy", "&Копировать"},
    {"QLineEdit", "&Paste", "Вст&авить"},
    {"QLineEdit", "Delete", "&Удалить"},
    {"QLineEdit", "Select All", "Выделить &все"},
    {"QWidgetTextControl", "&Undo", "&Отменить"},
    {"QWidgetTextControl", "&Redo", "&Повторить"},
    {"QWidgetTextControl", "Cu&t", "Вы&резать"},
    {"QWidgetTextControl", "&Copy", "&Копировать"},
    {"QWidgetTextControl", "Copy &Link Location", "Копировать &адрес ссылки"},
    {"QWidgetTextControl", "&Paste", "Вст&авить"},
    {"QWidgetTextControl", "Delete", "&Удалить"},
    {"QWidgetTextControl", "Select All", "Выделить &все"},
    {"QScrollBar", "Scroll here", "Прокрутить сюда"},
    {"QScrollBar", "Left edge", "К левому краю"},
    {"QScrollBar", "Top", "В начало"},
    {"QScrollBar", "Right edge", "К правому краю"},
    {"QScrollBar", "Bottom", "В конец"},
    {"QScrollBar", "Page left", "На страницу влево"},
    {"QScrollBar", "Page up", "На страницу вверх"},
    {"QScrollBar", "Page right", "На страницу вправо"},
    {"QScrollBar", "Page down", "На страницу вниз"},
    {"QScrollBar", "Scroll left", "Прокрутить влево"},
    {"QScrollBar", "Scroll up", "Прокрутить вверх"},
    {"QScrollBar", "Scroll right", "Прокрутить вправо"},
    {"QScrollBar", "Scroll down", "Прокрутить вниз"},
};

class nativeTextsTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;

  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (!context || !sourceText) return {};
    for (const nativeText& t : kTexts) {
      if (t.context == context && t.english == sourceText) return QString::fromUtf8(t.russian);
    }
    // A null string makes Qt ask the next translator and at last use the English text.
    return {};
  }
  // No translation file is loaded, so the base class would report an empty translator, for which
  // Qt sends no language change.
  bool isEmpty() const override { return false; }
};

}  // namespace

void installNativeTexts() {
  // Kept per application object: a process that makes a new one (tests do)
  // installs again.
  static QPointer<QCoreApplication> installedOn;
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object nothing is recorded, so a later call can still install. QPointer
  // clears itself when the object dies, so a new one at the same address is not mistaken for it.
  if (!app || installedOn == app) return;
  installedOn = app;
  // Owned by the application object, so it goes with it.
  QCoreApplication::installTranslator(new nativeTextsTranslator(app));
}

}  // namespace tessaline
