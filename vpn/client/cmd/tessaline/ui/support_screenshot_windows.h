// A screenshot for a new ticket from an image file: PNG or JPEG by its
// content, at most 3 MiB, with a sane picture size.
#pragma once

#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"

namespace tessaline {

base::Result<supportScreenshot> loadSupportScreenshot(const std::string& path);

}  // namespace tessaline
