// The square icon buttons of the header band (account, speed test, support,
// settings): custom-painted widgets whose painters the windows bind.
#pragma once

#include <functional>
#include <string>

#include <QRect>
#include <QWidget>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QPainter;

namespace tessaline {

using headerPainter = std::function<base::Error(clientUI&, QPainter&, const QRect&)>;

class headerButton : public QWidget {
 public:
  // The text is the tool tip and the accessible name.
  headerButton(clientUI& ui, headerPainter painter, const std::string& text, QWidget* parent);
  // Runs on every release of the left button.
  std::function<void()> onLeftButtonUp;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  clientUI& ui_;
  headerPainter painter_;
};

// Fills the update rectangle with the header colour and draws the icon into
// the square 7 pixels inside the client rectangle's shorter side; returns that
// square.
base::Result<QRect> paintHeaderButtonSurface(QPainter& canvas, const QRect& update,
                                             const QRect& client, smoothImage* icon);
base::Error paintAccountButton(clientUI& ui, QPainter& canvas, const QRect& update);
base::Error paintSpeedTestButton(clientUI& ui, QPainter& canvas, const QRect& update);
base::Error paintSettingsButton(clientUI& ui, QPainter& canvas, const QRect& update);
// With the unread badge in the icon's upper right corner.
base::Error paintSupportButton(clientUI& ui, QPainter& canvas, const QRect& update);
// "1" to "9", then "9+".
std::string supportBadgeText(int64_t unread);

}  // namespace tessaline
