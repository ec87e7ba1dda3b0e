/*
 * Builds one fixed-height device row out of an icon, a column of three text lines and a removal
 * button. The row is created without a parent, so it belongs to the caller until a layout or
 * parent takes it. Removal is left to the callback; the row itself changes nothing.
 */
#include "vpn/client/cmd/tessaline/dialogs/account_device_row_windows.h"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "vpn/client/cmd/tessaline/dialogs/account_device_text.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {

// Keeps its own copy of the device because painting happens long after the constructor returns; ui
// is held by reference and must outlive the widget.
accountDeviceIcon::accountDeviceIcon(clientUI& ui, accountDevice device, QWidget* parent)
    : QWidget(parent), ui_(ui), device_(std::move(device)) {
  setFixedSize(52, 52);
  setAccessibleName(qtText(devicePlatformLabel(device_)));
}

void accountDeviceIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A picture that cannot be drawn leaves the plain cell.
  (void)paintAccountDeviceIcon(ui_, painter, rect(), device_);
}

QWidget* accountDeviceRow(clientUI& ui, const accountDevice& device,
                          std::function<void()> onRemove) {
  auto* row = new QWidget();
  paintBackground(row, surfaceColor);
  // The 12 pixel margins above and below leave 82 - 24 = 58 pixels, enough for the 52 pixel icon.
  row->setFixedHeight(82);
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(16, 12, 14, 12);
  box->setSpacing(14);
  box->addWidget(new accountDeviceIcon(ui, device));

  auto* lines = new QWidget();
  paintBackground(lines, surfaceColor);
  auto* text = new QVBoxLayout(lines);
  text->setContentsMargins(0, 0, 0, 0);
  text->setSpacing(2);
  text->addWidget(plainLabel(accountDeviceTitle(device), textColor, 11, true));
  QLabel* client = plainLabel(accountDeviceClientLine(device), mutedTextColor, 9);
  client->setMinimumWidth(390);
  text->addWidget(client);
  QLabel* traffic = plainLabel(accountDeviceTrafficLine(device), mutedTextColor, 9);
  traffic->setMinimumWidth(390);
  text->addWidget(traffic);
  // The stretch of 1 gives spare width to the texts, which keeps the button at the right edge.
  box->addWidget(lines, 1);

  QPushButton* remove = plainButton("Удалить", 0);
  remove->setToolTip(qtText("Завершить VPN-сессию, удалить устройство и выйти из аккаунта на нём"));
  // With row as the context object, the connection ends when the row is destroyed.
  QObject::connect(remove, &QPushButton::clicked, row, std::move(onRemove));
  box->addWidget(remove);
  return row;
}

}  // namespace tessaline
