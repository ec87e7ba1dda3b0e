// The look every secondary dialog keeps: the window theme applied at each
// change of its bounds (the first one comes with the show), optionally once
// more from the UI thread's queue after the first, so that controls created
// later get it too, and the dark list-box colouring installed while none is
// held and cleaned up once the modal loop has ended.
#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class QWidget;

namespace tessaline {

class dialogThemeKeeper : public QObject {
 public:
  struct options {
    bool queueAfterFirst = false;
    bool listBoxColors = false;
    // Runs at the first bounds change, after the theme was applied.
    std::function<void()> firstLayout;
  };

  dialogThemeKeeper(QWidget* dialog, options opts);
  ~dialogThemeKeeper() override;
  dialogThemeKeeper(const dialogThemeKeeper&) = delete;
  dialogThemeKeeper& operator=(const dialogThemeKeeper&) = delete;

  // The list-box colouring's clean-up; runs once (the destructor runs it too).
  void cleanUp();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void boundsChanged();

  QPointer<QWidget> dialog_;
  options opts_;
  bool first_ = true;
  std::function<void()> listColorCleanup_;
};

}  // namespace tessaline
