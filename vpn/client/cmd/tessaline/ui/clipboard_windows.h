// A screenshot from the clipboard's bitmap, encoded as PNG. Blocking: the
// clipboard may be busy for a while and a large picture takes time to
// encode, so callers run it off the UI thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"

namespace tessaline {

// Above this many pixels a clipboard picture is refused before anything is
// copied: its pixels alone would take 64 MiB, and a screenshot that large is
// not going to fit the 3 MiB upload as PNG.
inline constexpr int64_t kClipboardScreenshotMaxPixels = 16777216;

// Where the reader waits between tries and takes the time of the name from.
struct clipboardReadHooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
};

base::Result<supportScreenshot> supportScreenshotFromClipboard(
    win::HWND owner, const clipboardReadHooks& hooks = {});

}  // namespace tessaline
