// Controls of the host's clipboard for tests: what another program copied
// there. Program code never calls these; it reads the clipboard through the
// clipboard calls of platform/win.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace winsim::sim {

// A bitmap of width x height, rows from the top, each pixel blue, green, red
// and a fourth (alpha) byte; bgra holds width * height * 4 bytes.
base::Error putClipboardBitmap(int32_t width, int32_t height, std::span<const uint8_t> bgra);
// Copied files only (CF_HDROP), as a file manager leaves them.
base::Error putClipboardFiles(const std::vector<std::string>& paths);
// Nothing at all.
base::Error emptyClipboardContent();
// The formats on the clipboard now.
std::vector<uint32_t> clipboardFormats();

}  // namespace winsim::sim
