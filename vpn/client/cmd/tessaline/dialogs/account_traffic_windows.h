// The traffic panels of the account dialog: a group of the two directions
// under a title, each a cell of a caption over the amount.
#pragma once

#include <cstdint>
#include <string>

class QWidget;

namespace tessaline {

QWidget* accountTrafficGroup(const std::string& title, int64_t receivedBytes, int64_t sentBytes);
QWidget* accountTrafficTotalCell(const std::string& caption, const std::string& arrow,
                                 int64_t bytes);

}  // namespace tessaline
