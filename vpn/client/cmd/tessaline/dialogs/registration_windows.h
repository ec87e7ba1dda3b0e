// The sign-up dialog: creates an account with the service and follows the
// delivery of its confirmation mail while the dialog is open.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QDialog;

namespace tessaline {

// Built over the main window, not yet run; once it has returned, nothing of
// its registration reaches it.
QDialog* newRegistrationDialog(clientUI& ui);

// The wait before a mail-status call: false when stop ended it first. The
// clock's by default; tests put one in place that they release themselves.
using mailPollWait = std::function<bool(const base::ContextPtr& stop, std::chrono::seconds delay)>;
mailPollWait& mailPollWaitInForce();

}  // namespace tessaline
