// One device of the account dialog: its platform icon, its name, client and
// traffic lines, and the button that removes it from the account.
#pragma once

#include <functional>

#include <QWidget>

#include "vpn/client/cmd/tessaline/account/account_overview.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// The icon cell, painted from the client's device icons at whatever size it has.
class accountDeviceIcon : public QWidget {
 public:
  accountDeviceIcon(clientUI& ui, accountDevice device, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  clientUI& ui_;
  accountDevice device_;
};

QWidget* accountDeviceRow(clientUI& ui, const accountDevice& device,
                          std::function<void()> onRemove);

}  // namespace tessaline
