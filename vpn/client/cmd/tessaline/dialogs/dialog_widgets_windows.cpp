#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace tessaline {
namespace {

// The whole palette of a dialog, so that every child that does not set its
// own colours inherits the theme's.
QPalette dialogPalette() {
  QPalette p;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, toQColor(windowColor));
    p.setColor(group, QPalette::WindowText, toQColor(textColor));
    p.setColor(group, QPalette::Base, toQColor(inputColor));
    p.setColor(group, QPalette::AlternateBase, toQColor(surfaceColor));
    p.setColor(group, QPalette::Text, toQColor(textColor));
    p.setColor(group, QPalette::Button, toQColor(surfaceColor));
    p.setColor(group, QPalette::ButtonText, toQColor(textColor));
    p.setColor(group, QPalette::PlaceholderText, toQColor(mutedTextColor));
    p.setColor(group, QPalette::Highlight, toQColor(accentColor));
    p.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(group, QPalette::ToolTipBase, toQColor(surfaceColor));
    p.setColor(group, QPalette::ToolTipText, toQColor(textColor));
  }
  p.setColor(QPalette::Disabled, QPalette::Window, toQColor(windowColor));
  p.setColor(QPalette::Disabled, QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Disabled, QPalette::Button, toQColor(surfaceColor));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, toQColor(mutedTextColor));
  }
  return p;
}

void setTextColour(QWidget* w, colorRef colour) {
  QPalette p = w->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::WindowText, toQColor(colour));
  }
  w->setPalette(p);
}

}  // namespace

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

void fillBackground(QWidget* widget, colorRef colour) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, toQColor(colour));
  widget->setPalette(p);
  widget->setAutoFillBackground(true);
}

QDialog* newSecondaryDialog(QWidget* owner, std::string_view title) {
  auto* dialog = new QDialog(owner);
  dialog->setWindowTitle(qtext(title));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setPalette(dialogPalette());
  dialog->setAutoFillBackground(true);
  dialog->setFont(QFont("Segoe UI", 9));
  return dialog;
}

QLabel* sectionLabel(std::string_view text, int pointSize, bool bold) {
  auto* label = new QLabel(qtext(text));
  label->setTextFormat(Qt::PlainText);
  QFont font("Segoe UI", pointSize);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

QLabel* mutedLabel(std::string_view text) {
  auto* label = new QLabel(qtext(text));
  label->setTextFormat(Qt::PlainText);
  setTextColour(label, mutedTextColor);
  return label;
}

QLabel* noteLabel(std::string_view text, int minWidth) {
  QLabel* label = mutedLabel(text);
  label->setWordWrap(true);
  if (minWidth > 0) label->setMinimumWidth(minWidth);
  return label;
}

QPushButton* dialogButton(std::string_view text, int minWidth) {
  auto* button = new QPushButton(qtext(text));
  button->setAutoDefault(false);
  button->setDefault(false);
  if (minWidth > 0) button->setMinimumWidth(minWidth);
  return button;
}

QCheckBox* dialogCheckBox(std::string_view text) {
  return new QCheckBox(qtext(text));
}

QComboBox* dialogComboBox() {
  auto* combo = new QComboBox;
  QPalette p = combo->palette();
  p.setColor(QPalette::Button, toQColor(inputColor));
  p.setColor(QPalette::Base, toQColor(inputColor));
  combo->setPalette(p);
  return combo;
}

QBoxLayout* buttonRow(QWidget* parent, QWidget*& row) {
  row = new QWidget(parent);
  fillBackground(row, windowColor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return layout;
}

}  // namespace tessaline
