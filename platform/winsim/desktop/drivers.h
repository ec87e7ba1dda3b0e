// Internal: the drivers tests queued, taken by the box and the dialog.
#pragma once

#include <functional>
#include <string>

class QFileDialog;
class QMessageBox;

namespace winsim::desktop {

// Empty when none is queued.
std::function<void(QMessageBox&)> takeMessageBoxDriver();
std::function<void(QFileDialog&)> takeFileDialogDriver();
// True when a test's handler took it (the call is then answered as
// unattended); false when none is set.
bool reportUnanswered(const std::string& what);

}  // namespace winsim::desktop
