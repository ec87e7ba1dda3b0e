// Sending the client's diagnostic log to the account service from a
// settings dialog: a snapshot line of the connection state goes into the
// log first, the user confirms what leaves the machine, and the upload runs
// in the background. Its result is shown over the main window.
#pragma once

#include <string>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QPushButton;

namespace tessaline {

// The snapshot line's values, in the order the log line names them.
std::string diagnosticSnapshotLine(clientUI& ui);

// The question before an upload; it names the DNS routing journal when the
// export carries it.
std::string diagnosticUploadQuestion(bool withDNSJournal);

// UI thread. The button is disabled while the upload runs and may be gone
// by the time it ends.
void beginSendDiagnosticLog(clientUI& ui, QPushButton* button);

}  // namespace tessaline
