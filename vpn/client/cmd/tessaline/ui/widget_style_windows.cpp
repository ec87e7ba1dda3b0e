#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace tessaline {

QString qtText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQtText(const QString& text) {
  return text.toStdString();
}

QFont uiFont(double points, bool bold) {
  QFont f(QStringLiteral("Segoe UI"));
  f.setPointSizeF(points);
  f.setBold(bold);
  return f;
}

void paintWindowInput(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Text, toQColor(textColor));
  p.setColor(QPalette::WindowText, toQColor(textColor));
  p.setColor(QPalette::Button, toQColor(inputColor));
  p.setColor(QPalette::ButtonText, toQColor(textColor));
  p.setColor(QPalette::PlaceholderText, toQColor(mutedTextColor));
  // The focus ring and the selection.
  p.setColor(QPalette::Highlight, toQColor(accentColor));
  w->setPalette(p);
  w->setFont(uiFont(9));
}

void paintControlFrame(QWidget* control) {
  // The style draws a control's frame a shade darker than the window colour
  // it inherits, and its focus ring from the highlight. A shade darker than
  // the dark window or card vanishes into it; the muted colour keeps the frame
  // seen there, as the window colour does on the light window and card.
  QPalette p = control->palette();
  p.setColor(QPalette::Window, toQColor(darkThemeActive ? mutedTextColor : windowColor));
  p.setColor(QPalette::Highlight, toQColor(accentColor));
  control->setPalette(p);
}

void paintCheckBoxFrame(QWidget* box) {
  // The style draws the square's frame a shade darker than the window
  // colour, which vanishes on a dark window or card; the muted colour keeps it
  // visible in both palettes. A check box fills no background of its own.
  QPalette p = box->palette();
  p.setColor(QPalette::Window, toQColor(mutedTextColor));
  box->setPalette(p);
}

void paintBackground(QWidget* w, colorRef color) {
  if (!w) return;
  QPalette p = w->palette();
  p.setColor(QPalette::Window, toQColor(color));
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

void paintText(QWidget* w, colorRef color) {
  if (!w) return;
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, toQColor(color));
  p.setColor(QPalette::Text, toQColor(color));
  w->setPalette(p);
}

QLabel* plainLabel(const std::string& text, colorRef color, double points, bool bold) {
  auto* l = new QLabel();
  l->setTextFormat(Qt::PlainText);
  l->setText(qtText(text));
  l->setFont(uiFont(points, bold));
  paintText(l, color);
  return l;
}

QLabel* wrappingLabel(const std::string& text, colorRef color, double points, bool bold) {
  QLabel* l = plainLabel(text, color, points, bold);
  l->setWordWrap(true);
  return l;
}

}  // namespace tessaline
