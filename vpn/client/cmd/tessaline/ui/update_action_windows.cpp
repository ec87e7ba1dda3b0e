#include "vpn/client/cmd/tessaline/ui/update_action_windows.h"

#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"

namespace tessaline {
namespace {

constexpr int kMinWidth = 170, kMaxWidth = 220, kHeight = 42;
constexpr int kSurfaceEllipse = 18, kRingEllipse = 14, kRingInset = 3;

double scaleOf(int dpi) {
  return (dpi < 1 ? 96 : dpi) / 96.0;
}

// Halves away from zero, as the Windows drawing helpers round.
int roundAway(double v) {
  return static_cast<int>(std::lround(v));
}

colorRef darkened(colorRef c) {
  unsigned r = (c & 0xFF) * 88 / 100, g = ((c >> 8) & 0xFF) * 88 / 100,
           b = ((c >> 16) & 0xFF) * 88 / 100;
  return rgbColor(r, g, b);
}

// A push button to assistive tools, whose one action starts the update.
class updateActionAccessible : public QAccessibleWidget {
 public:
  updateActionAccessible(QWidget* w, clientUI& ui)
      : QAccessibleWidget(w, QAccessible::Button), ui_(ui) {}
  QStringList actionNames() const override { return {pressAction()}; }
  QString localizedActionName(const QString& name) const override {
    return name == pressAction() ? QStringLiteral("Нажать")
                                 : QAccessibleWidget::localizedActionName(name);
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && widget()->isEnabled()) launchUpdate(ui_);
  }

 private:
  clientUI& ui_;
};

QAccessibleInterface* accessibleFactory(const QString& key, QObject* object) {
  auto* w = qobject_cast<updateActionButton*>(object);
  if (key != QLatin1String("tessaline::updateActionButton") || !w) return nullptr;
  return new updateActionAccessible(w, w->ui());
}

}  // namespace

int updateActionScaled(int logical, int dpi) {
  return roundAway(logical * scaleOf(dpi));
}

int updateActionFocusInset(int width, int height, int dpi) {
  int fit = std::min((height - 1) / 2, (width - 1) / 2);
  return std::min(std::max(0, fit), std::max(0, roundAway(kRingInset * scaleOf(dpi))));
}

updateActionButton::updateActionButton(clientUI& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
  static bool installed = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  (void)installed;
  setVisible(false);
  setMinimumSize(kMinWidth, kHeight);
  setMaximumSize(kMaxWidth, kHeight);
  // The paint covers the whole widget: nothing is erased first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QString::fromStdString(ui.updateButtonLabel));
}

void updateActionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Pixels of the window: the Part's geometry is in device pixels.
  const double dpr = devicePixelRatioF();
  p.scale(1 / dpr, 1 / dpr);
  QRect pixels(0, 0, roundAway(width() * dpr), roundAway(height() * dpr));
  (void)paintUpdateAction(ui_, p, pixels);
}

void updateActionButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !isEnabled()) return;
  ui_.updateButtonDown = true;
  setFocus(Qt::MouseFocusReason);
  update();
}

void updateActionButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  bool wasDown = std::exchange(ui_.updateButtonDown, false);
  update();
  QPoint at = e->position().toPoint();
  if (wasDown && isEnabled() && at.x() >= 0 && at.y() >= 0 && at.x() < width() &&
      at.y() < height()) {
    launchUpdate(ui_);
  }
}

void updateActionButton::keyPressEvent(QKeyEvent* e) {
  bool trigger =
      e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
  if (!trigger) return QWidget::keyPressEvent(e);
  if (isEnabled()) launchUpdate(ui_);
}

updateActionButton* updateAction(clientUI& ui, const std::string& label, QWidget* parent) {
  ui.updateButtonLabel = label;
  auto* w = new updateActionButton(ui, parent);
  w->setAutoFillBackground(false);
  ui.updateBtn = w;
  return w;
}

base::Error paintUpdateAction(clientUI& ui, QPainter& canvas, const QRect& paintRect) {
  if (!ui.updateBtn) {
    return paintUpdateActionAtDPI(canvas, paintRect, paintRect, 96, ui.updateButtonLabel, true,
                                  false, false);
  }
  QWidget* w = ui.updateBtn;
  const double dpr = w->devicePixelRatioF();
  QRect bounds(0, 0, roundAway(w->width() * dpr), roundAway(w->height() * dpr));
  int dpi = roundAway(96 * dpr);
  return paintUpdateActionAtDPI(canvas, paintRect, bounds, dpi, ui.updateButtonLabel,
                                w->isEnabled(), ui.updateButtonDown, w->hasFocus());
}

base::Error paintUpdateActionAtDPI(QPainter& canvas, const QRect& paintRect, const QRect& bounds,
                                   int dpi, const std::string& label, bool enabled, bool pressed,
                                   bool focused) {
  if (!canvas.isActive()) return base::newError("update action: no canvas");
  canvas.save();
  canvas.setRenderHint(QPainter::Antialiasing, true);
  canvas.setPen(Qt::NoPen);
  canvas.fillRect(paintRect, toQColor(updateCardColor));

  colorRef fill = enabled ? (pressed ? darkened(updateButtonColor) : updateButtonColor)
                          : updateButtonDisabledColor;
  colorRef text = enabled ? updateButtonTextColor : updateButtonDisabledTextColor;
  double radius = updateActionScaled(kSurfaceEllipse, dpi) / 2.0;
  canvas.setBrush(toQColor(fill));
  canvas.drawRoundedRect(QRectF(bounds), radius, radius);

  QFont font(QStringLiteral("Segoe UI"));
  font.setPixelSize(std::max(1, roundAway(9 * (dpi < 1 ? 96 : dpi) / 72.0)));
  font.setBold(true);
  canvas.setFont(font);
  canvas.setPen(toQColor(text));
  canvas.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdString(label));

  if (focused) {
    int inset = updateActionFocusInset(bounds.width(), bounds.height(), dpi);
    double ring = updateActionScaled(kRingEllipse, dpi) / 2.0;
    QPen pen(toQColor(text), 1, Qt::DotLine);
    canvas.setPen(pen);
    canvas.setBrush(Qt::NoBrush);
    canvas.setRenderHint(QPainter::Antialiasing, false);
    canvas.drawRoundedRect(QRectF(bounds.adjusted(inset, inset, -inset - 1, -inset - 1)), ring,
                           ring);
  }
  canvas.restore();
  return base::Error();
}

}  // namespace tessaline
