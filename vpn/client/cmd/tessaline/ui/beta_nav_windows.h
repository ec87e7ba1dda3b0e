// The navigation items of the beta window's sidebar: custom-painted rows
// whose left-button release runs their action; the support item carries the
// unread badge.
#pragma once

#include <functional>
#include <string>

#include <QRect>
#include <QWidget>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QPainter;

namespace tessaline {

class betaNavItem : public QWidget {
 public:
  // Stored through target when one is given. The text is a symbol, three
  // spaces and a word; trimmed, it is the accessible name.
  betaNavItem(clientUI& ui, betaNavItem** target, const std::string& text, bool selected,
              std::function<void()> action, QWidget* parent = nullptr);

  const std::string& text() const { return text_; }
  bool selected() const { return selected_; }
  // The error of the last paint, kept for whoever looks.
  const base::Error& paintError() const { return paintError_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  clientUI& ui_;
  std::string text_;
  bool selected_;
  std::function<void()> action_;
  base::Error paintError_;
};

// The ordinary item: the selected one on its own green-on-teal colours.
base::Error paintBetaNavItem(QPainter& canvas, const QRect& rect, const std::string& text,
                             bool selected);
// The support item: never drawn selected, with the unread count in a badge.
base::Error paintBetaSupportNav(clientUI& ui, QPainter& canvas, const QRect& rect);

}  // namespace tessaline
