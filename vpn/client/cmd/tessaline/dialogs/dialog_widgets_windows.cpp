/*
 * Builds the widgets that the secondary dialogs are put together from. The dialog gets a full
 * palette, which its children inherit, so the small factories set colours only where a widget
 * should differ from it. Widgets made here without a parent belong to the caller until they are
 * placed in a layout or given a parent.
 */
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// The whole palette of a dialog, so that every child that does not set its
// own colours inherits the theme's.
QPalette dialogPalette() {
  QPalette p;
  // Active and Inactive get the same colours, so a dialog doesn't change its look when it loses
  // the focus.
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
  // Disabled controls keep their normal surfaces and show their state through muted text alone.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, toQColor(mutedTextColor));
  }
  return p;
}

}  // namespace

QDialog* newSecondaryDialog(QWidget* owner, const std::string& title) {
  auto* dialog = new QDialog(owner);
  dialog->setWindowTitle(qtText(title));
  // Window modality blocks the owner and the windows above it, not the whole application.
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setPalette(dialogPalette());
  dialog->setAutoFillBackground(true);
  dialog->setFont(uiFont(9));
  return dialog;
}

QLabel* sectionLabel(const std::string& text, double points) {
  return plainLabel(text, textColor, points, true);
}

QLabel* mutedLabel(const std::string& text) {
  return plainLabel(text, mutedTextColor, 9);
}

QLabel* noteLabel(const std::string& text, int minWidth) {
  QLabel* label = wrappingLabel(text, mutedTextColor, 9);
  if (minWidth > 0) label->setMinimumWidth(minWidth);
  return label;
}

QPushButton* dialogButton(const std::string& text, int minWidth) {
  auto* button = new QPushButton(qtText(text));
  // Inside a QDialog a push button is auto-default unless told otherwise, and Enter in an input
  // field could then press it.
  button->setAutoDefault(false);
  button->setDefault(false);
  if (minWidth > 0) button->setMinimumWidth(minWidth);
  return button;
}

QCheckBox* dialogCheckBox(const std::string& text) {
  auto* box = new QCheckBox(qtText(text));
  paintCheckBoxFrame(box);
  return box;
}

QComboBox* dialogComboBox() {
  auto* combo = new QComboBox;
  // Starts from the combo's own palette, so the roles not set here keep their colours.
  QPalette p = combo->palette();
  p.setColor(QPalette::Button, toQColor(inputColor));
  p.setColor(QPalette::Base, toQColor(inputColor));
  combo->setPalette(p);
  return combo;
}

// Hands back two objects: the layout as the result and its widget through row, whose former value
// is overwritten. The widget owns the layout; the caller still has to add the widget to the
// dialog.
QBoxLayout* buttonRow(QWidget* parent, QWidget*& row) {
  row = new QWidget(parent);
  paintBackground(row, windowColor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return layout;
}

}  // namespace tessaline
