// The update card's action: a custom-painted pill in the update colours
// that starts the installation of a verified download on a click completed
// inside it, or on Enter or Space.
#pragma once

#include <string>

#include <QRect>
#include <QWidget>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QPainter;

namespace tessaline {

class updateActionButton : public QWidget {
  Q_OBJECT

 public:
  updateActionButton(clientUI& ui, QWidget* parent = nullptr);
  clientUI& ui() const { return ui_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  clientUI& ui_;
};

// Stores the label and makes the widget (hidden) as updateBtn.
updateActionButton* updateAction(clientUI& ui, const std::string& label, QWidget* parent = nullptr);

// The widget's paint, in device pixels of its window.
base::Error paintUpdateAction(clientUI& ui, QPainter& canvas, const QRect& paintRect);
// Draws at dpi (below 1 counts as 96) in pixel coordinates; depends on its
// arguments and the palette alone.
base::Error paintUpdateActionAtDPI(QPainter& canvas, const QRect& paintRect, const QRect& bounds,
                                   int dpi, const std::string& label, bool enabled, bool pressed,
                                   bool focused);

// The geometry the paint uses, in pixels.
int updateActionScaled(int logical, int dpi);
int updateActionFocusInset(int width, int height, int dpi);

}  // namespace tessaline
