/*
 * Draws the icon buttons of the header and passes on their left clicks. A headerButton has no look
 * of its own: paintEvent calls the painter given at construction, which fills the background and
 * fits an icon from clientUI through paintHeaderButtonSurface. The support painter then places its
 * unread badge by the square that call returns. Icons and the unread count are read at each paint,
 * so a change shows at the next one. Buttons keep a reference to clientUI, which must outlive
 * them.
 */
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"

#include <QMouseEvent>
#include <QPainter>

#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {
namespace {

// The update area may be just a strip of the button, and centring on it would shift the icon. It
// serves only while the button pointer is still null.
QRect clientOf(const headerButton* button, const QRect& update) {
  return button ? button->rect() : update;
}

}  // namespace

headerButton::headerButton(clientUI& ui, headerPainter painter, const std::string& text,
                           QWidget* parent)
    : QWidget(parent), ui_(ui), painter_(std::move(painter)) {
  setToolTip(QString::fromStdString(text));
  setAccessibleName(QString::fromStdString(text));
  // Tells Qt not to erase the background first, so the painter must cover the whole update area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void headerButton::paintEvent(QPaintEvent* event) {
  if (!painter_) return;
  QPainter canvas(this);
  (void)painter_(ui_, canvas, event->rect());
}

void headerButton::resizeEvent(QResizeEvent*) {
  // Repaints everything, since the icon's size and place depend on the full rectangle.
  update();
}

void headerButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onLeftButtonUp) onLeftButtonUp();
}

base::Result<QRect> paintHeaderButtonSurface(QPainter& canvas, const QRect& update,
                                             const QRect& client, smoothImage* icon) {
  if (!canvas.isActive()) return base::newError("paint header button: the canvas is not painting");
  canvas.fillRect(update, toQColor(headerColor));
  int m = std::min(client.width(), client.height());
  // Leaves 7 pixels around the icon on the shorter side: a 48 x 40 button gives a 26-pixel square
  // at (11, 7).
  QRect square(client.x() + (client.width() - m + 14) / 2,
               client.y() + (client.height() - m + 14) / 2, m - 14, m - 14);
  if (icon) {
    if (base::Error err = icon->drawFit(canvas, square)) return err;
  }
  return square;
}

base::Error paintAccountButton(clientUI& ui, QPainter& canvas, const QRect& update) {
  auto r = paintHeaderButtonSurface(canvas, update, clientOf(ui.accountBtn, update),
                                    ui.accountIcon.get());
  // Only the error matters here; the square is of use to the support button.
  return r ? base::Error() : r.error();
}

base::Error paintSpeedTestButton(clientUI& ui, QPainter& canvas, const QRect& update) {
  auto r = paintHeaderButtonSurface(canvas, update, clientOf(ui.speedTestBtn, update),
                                    ui.speedTestIconLight.get());
  return r ? base::Error() : r.error();
}

base::Error paintSettingsButton(clientUI& ui, QPainter& canvas, const QRect& update) {
  auto r = paintHeaderButtonSurface(canvas, update, clientOf(ui.settingsBtn, update),
                                    ui.settingsIcon.get());
  return r ? base::Error() : r.error();
}

// Keeps the text short enough for the small circle: 9 gives "9", 10 gives "9+".
std::string supportBadgeText(int64_t unread) {
  return unread > 9 ? "9+" : std::to_string(unread);
}

base::Error paintSupportButton(clientUI& ui, QPainter& canvas, const QRect& update) {
  auto icon = paintHeaderButtonSurface(canvas, update, clientOf(ui.supportBtn, update),
                                       ui.supportIcon.get());
  if (!icon) return icon.error();
  // Zero or a negative count draws no badge.
  if (ui.supportUnread <= 0) return base::Error();
  // A quarter of the icon's width but at least 16 pixels, to keep the digits readable: 26 gives
  // 16, 80 gives 20. The badge sits in the square's top right corner.
  int d = std::max(icon->width() / 4, 16);
  QRect badge(icon->x() + icon->width() - d, icon->y(), d, d);
  // The painter's brush, pen and font come back as they were.
  canvas.save();
  canvas.setRenderHint(QPainter::Antialiasing);
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(QColor(0xEF, 0x44, 0x44));
  canvas.drawEllipse(badge);
  QFont font("Segoe UI", 7);
  font.setBold(true);
  canvas.setFont(font);
  canvas.setPen(Qt::white);
  canvas.drawText(badge, Qt::AlignCenter | Qt::TextSingleLine,
                  QString::fromStdString(supportBadgeText(ui.supportUnread)));
  canvas.restore();
  return base::Error();
}

}  // namespace tessaline
