/*
 * Lays out traffic totals as a titled group holding a download cell and an upload cell. Both
 * functions return widgets without a parent, which the caller must place in a layout or delete.
 */
#include "vpn/client/cmd/tessaline/dialogs/account_traffic_windows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {

QWidget* accountTrafficGroup(const std::string& title, int64_t receivedBytes, int64_t sentBytes) {
  auto* group = new QWidget();
  paintBackground(group, surfaceColor);
  group->setMinimumWidth(250);
  auto* box = new QVBoxLayout(group);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(5);
  box->addWidget(plainLabel(title, mutedTextColor, 8, true));

  auto* cells = new QHBoxLayout();
  cells->setContentsMargins(0, 0, 0, 0);
  cells->setSpacing(18);
  cells->addWidget(accountTrafficTotalCell("СКАЧАНО", "↓", receivedBytes));
  // The stretch between the cells takes the spare width, pushing download to the left edge and
  // upload to the right.
  cells->addStretch(1);
  cells->addWidget(accountTrafficTotalCell("ОТДАНО", "↑", sentBytes));
  box->addLayout(cells);
  return group;
}

QWidget* accountTrafficTotalCell(const std::string& caption, const std::string& arrow,
                                 int64_t bytes) {
  auto* cell = new QWidget();
  paintBackground(cell, surfaceColor);
  auto* box = new QVBoxLayout(cell);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  box->addWidget(plainLabel(caption, mutedTextColor, 8));
  // The amount is formatted once, when the cell is built; new totals need a new cell.
  box->addWidget(plainLabel(arrow + " " + formatBytes(bytes), textColor, 12, true));
  return cell;
}

}  // namespace tessaline
