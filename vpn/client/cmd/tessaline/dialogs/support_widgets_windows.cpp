#include "vpn/client/cmd/tessaline/dialogs/support_widgets_windows.h"

#include <QPushButton>

namespace tessaline {

void paintInput(QWidget* widget) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Text, toQColor(textColor));
  widget->setPalette(p);
}

QPushButton* pushButton(QWidget* parent, const std::string& text, const char* name) {
  auto* button = new QPushButton(QString::fromStdString(text), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

base::Result<std::optional<std::string>> chooseScreenshotFile(QWidget*) {
  return base::newError("системный диалог выбора файла недоступен");
}

}  // namespace tessaline
