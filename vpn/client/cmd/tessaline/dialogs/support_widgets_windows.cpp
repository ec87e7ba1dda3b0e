#include "vpn/client/cmd/tessaline/dialogs/support_widgets_windows.h"

#include <QLabel>
#include <QPushButton>

namespace tessaline {

void paintText(QWidget* widget, colorRef color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, toQColor(color));
  p.setColor(QPalette::Text, toQColor(color));
  widget->setPalette(p);
}

void paintInput(QWidget* widget) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Text, toQColor(textColor));
  widget->setPalette(p);
}

QLabel* sectionLabel(QWidget* parent, const std::string& text, int points, bool bold,
                     colorRef color) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  QFont font("Segoe UI", points);
  font.setBold(bold);
  label->setFont(font);
  paintText(label, color);
  return label;
}

QLabel* textLabel(QWidget* parent, const std::string& text, colorRef color) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(QString::fromStdString(text));
  paintText(label, color);
  return label;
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
