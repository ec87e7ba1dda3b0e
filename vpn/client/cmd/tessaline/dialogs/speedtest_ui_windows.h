// The connection diagnostics dialog: a modal window that runs one
// coordinated speed and quality test through the current tunnel (the
// service's start, the worker's measurement, the service's finish) on a
// background thread, and shows five metrics, the channel and node details
// and a preliminary diagnosis. The entry is openSpeedTestDialog
// (dialog_entries_windows.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QPointer>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QDialog;
class QLabel;
class QPainter;
class QProgressBar;
class QPushButton;
class QRect;

namespace tessaline {

// The widgets the outcome goes into; all owned by the dialog, so each is
// null once it is gone.
struct speedTestDialogValues {
  QPointer<QDialog> dialog;
  QPointer<QLabel> download, upload, ping, jitter, loss;
  QPointer<QLabel> status, details, analysis, testID;
  QPointer<QProgressBar> progress;
  QPointer<QPushButton> close;
};
using speedTestDialogValuesPtr = std::shared_ptr<speedTestDialogValues>;

// What the opening found: the account connection, the tunnel with its
// server and transport word, and whether a test may start.
struct speedTestDialogState {
  base::Result<accountConnection> connection = base::newError("");
  std::shared_ptr<tunnel> active;
  serverConfig server;
  std::string transport;
  bool running = false;  // a test of this client runs already
  bool mayStart() const { return connection.ok() && active && !running; }
};
speedTestDialogState speedTestDialogStateOf(const clientUI& ui);

colorRef chooseSpeedTestStatusColor(bool mayStart);
std::string speedTestDialogStatusText(const speedTestDialogState& s);
std::string speedTestDialogSubtitle(const speedTestDialogState& s);

// The dialog with the main window as owner. begin, when set, runs once, at
// the first change of the dialog's bounds, and only when the test may start.
struct speedTestDialog {
  std::unique_ptr<QDialog> window;
  speedTestDialogValuesPtr values;
};
speedTestDialog buildSpeedTestDialog(clientUI& ui, const speedTestDialogState& s,
                                     std::function<void(const speedTestDialogValuesPtr&)> begin);

base::Error paintSpeedTestDialogIcon(clientUI& ui, QPainter& canvas, const QRect& rect);

// What the background work hands to the UI thread.
struct speedTestDialogOutcome {
  base::Error err;
  clientSpeedTestMeasurement local;
  std::string status;
  clientSpeedTestFinishResponse record;
};
// The background work of one test (its own thread); it touches no widget
// and no field of ui, and hands its outcome over with the synchronise call.
void runSpeedTestDialog(clientUI& ui, base::ContextPtr loop, speedTestDialogValuesPtr values,
                        accountConnection connection, std::shared_ptr<tunnel> active,
                        serverConfig server, std::string transport, std::string trafficMode);
// Fills the dialog with the outcome (UI thread).
void finishSpeedTestDialog(clientUI& ui, const speedTestDialogValuesPtr& values,
                           const speedTestDialogOutcome& outcome);

}  // namespace tessaline
