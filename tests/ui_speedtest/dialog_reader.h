// The diagnostics dialog as a person finds it: opened as the main window
// opens it, used inside its modal loop, read by what its labels show.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/speedtest_ui_windows.h"

namespace tessaline::speeddialog {

// The cards by their captions, the status below the title and subtitle, the
// test-id line last, the bar and the close button.
inline speedTestDialogValues readSpeedTestDialog(QDialog& d) {
  speedTestDialogValues v;
  v.dialog = &d;
  auto labels = d.findChildren<QLabel*>();
  auto below = [&](const char* caption) -> QLabel* {
    for (qsizetype i = 0; i + 1 < labels.size(); ++i)
      if (labels[i]->text() == QString::fromUtf8(caption)) return labels[i + 1];
    return nullptr;
  };
  v.ping = below("PING");
  v.jitter = below("JITTER");
  v.loss = below("ПОТЕРИ");
  v.download = below("DOWNLOAD");
  v.upload = below("UPLOAD");
  v.details = below("КАНАЛ И НОДА");
  v.analysis = below("ПРЕДВАРИТЕЛЬНЫЙ ВЫВОД");
  v.status = labels.size() > 2 ? labels[2] : nullptr;
  v.testID = labels.isEmpty() ? nullptr : labels.back();
  v.progress = d.findChild<QProgressBar*>();
  for (QPushButton* b : d.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Закрыть")) v.close = b;
  return v;
}

// Opens the dialog as the main window does and hands it to use inside its
// modal loop; what use leaves open is closed after it returns.
inline void withSpeedTestDialog(clientUI& ui,
                                const std::function<void(QDialog&, speedTestDialogValues&)>& use) {
  bool ran = false;
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d) {
      ADD_FAILURE() << "no modal dialog";
      return;
    }
    ran = true;
    speedTestDialogValues v = readSpeedTestDialog(*d);
    use(*d, v);
    if (d->isVisible()) d->reject();
  });
  openSpeedTestDialog(ui);
  EXPECT_TRUE(ran);
}

}  // namespace tessaline::speeddialog
