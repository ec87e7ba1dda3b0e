// Dialogs not built yet: each entry says so in the log. An entry leaves this
// file when its dialog is built.
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"

namespace tessaline {

void openSettings(clientUI&) {
  diagnosticLogf("dialog not available; dialog=settings");
}
void openSupportDialog(clientUI&) {
  diagnosticLogf("dialog not available; dialog=support");
}
void beginOpenAccount(clientUI&) {
  diagnosticLogf("dialog not available; dialog=account");
}
void openRegistrationDialog(clientUI&) {
  diagnosticLogf("dialog not available; dialog=registration");
}

}  // namespace tessaline
