/*
 * Paints the navigation items and runs an item's action on a left click. paintEvent picks the
 * painter by the item's text: the support item gets an unread badge, the others a selected or
 * plain look. Both painters fill the background, write the label through drawItemText and give the
 * canvas back in its earlier state. Their result is kept in paintError_, as a paint event has no
 * return value.
 */
#include "vpn/client/cmd/tessaline/ui/beta_nav_windows.h"

#include <QMouseEvent>
#include <QPainter>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

constexpr int kItemHeight = 38;
constexpr colorRef kSelectedFill = rgbColor(0x16, 0x34, 0x38);
constexpr colorRef kSelectedText = rgbColor(0xA3, 0xE6, 0x35);
constexpr colorRef kItemText = rgbColor(0xCB, 0xD5, 0xE1);
constexpr colorRef kBadgeFill = rgbColor(0x25, 0x63, 0xEB);
constexpr colorRef kBadgeText = rgbColor(0xFF, 0xFF, 0xFF);

// The visible label decides the painter, so a label without this word is drawn as a plain item,
// with no badge.
bool isSupportItem(const std::string& text) {
  return text.find("Поддержка") != std::string::npos;
}

// One line, vertically centred, from 12 px inside the left edge over the
// given width.
base::Error drawItemText(QPainter& canvas, const QRect& rect, const std::string& text,
                         colorRef color, int width) {
  if (!canvas.isActive())
    return base::newError("paint navigation item: the canvas is not painting");
  canvas.setFont(uiFont(9));
  canvas.setPen(toQColor(color));
  QRect area(rect.x() + 12, rect.y(), width, rect.height());
  canvas.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, qtText(text));
  return {};
}

}  // namespace

betaNavItem::betaNavItem(clientUI& ui, betaNavItem** target, const std::string& text, bool selected,
                         std::function<void()> action, QWidget* parent)
    : QWidget(parent), ui_(ui), text_(text), selected_(selected), action_(std::move(action)) {
  setMinimumHeight(kItemHeight);
  setMaximumHeight(kItemHeight);
  setAccessibleName(qtText(std::string(base::trimSpace(text))));
  // Qt then does not erase the background before painting, so the painters must cover the whole
  // rectangle themselves; both begin with fillRect.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (target) *target = this;
}

void betaNavItem::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  // The support painter takes neither the text nor the selection: it draws a fixed label and looks
  // the same when selected.
  paintError_ = isSupportItem(text_) ? paintBetaSupportNav(ui_, canvas, rect())
                                     : paintBetaNavItem(canvas, rect(), text_, selected_);
}

void betaNavItem::resizeEvent(QResizeEvent*) {
  update();
}

void betaNavItem::mouseReleaseEvent(QMouseEvent* event) {
  // An empty action makes the item inert; calling an empty std::function would throw.
  if (event->button() == Qt::LeftButton && action_) action_();
}

base::Error paintBetaNavItem(QPainter& canvas, const QRect& rect, const std::string& text,
                             bool selected) {
  if (!canvas.isActive())
    return base::newError("paint navigation item: the canvas is not painting");
  canvas.save();
  canvas.fillRect(rect, toQColor(selected ? kSelectedFill : headerColor));
  // The text starts 12 px in, so taking 20 off the width leaves 8 px free on the right: an item
  // 200 wide has text from 12 to 192.
  base::Error err =
      drawItemText(canvas, rect, text, selected ? kSelectedText : kItemText, rect.width() - 20);
  canvas.restore();
  return err;
}

base::Error paintBetaSupportNav(clientUI& ui, QPainter& canvas, const QRect& rect) {
  if (!canvas.isActive()) return base::newError("paint support item: the canvas is not painting");
  canvas.save();
  canvas.fillRect(rect, toQColor(headerColor));
  // The narrower text area keeps clear of the badge. At a width of 200 the text ends at 162 and
  // the badge covers 165 to 187; its height of 20 with 9 px above and below fills the 38 px item.
  base::Error err = drawItemText(canvas, rect, "?   Поддержка", kItemText, rect.width() - 50);
  if (!err && ui.supportUnread > 0) {
    QRect badge(rect.right() + 1 - 35, rect.y() + 9, 22, 20);
    canvas.setRenderHint(QPainter::Antialiasing);
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(toQColor(kBadgeFill));
    canvas.drawEllipse(badge);
    canvas.setFont(uiFont(7, true));
    canvas.setPen(toQColor(kBadgeText));
    canvas.drawText(badge, Qt::AlignCenter | Qt::TextSingleLine,
                    qtText(supportBadgeText(ui.supportUnread)));
  }
  // Reached after a failed label too: the error is carried in err, not returned early, so each
  // save has its restore.
  canvas.restore();
  return err;
}

}  // namespace tessaline
