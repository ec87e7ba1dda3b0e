// The message boxes processes of the simulated host have shown, and the
// answer their YES/NO boxes get, for tests to read and set.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win/winuser.h"

namespace winsim {

struct MessageBoxRecord {
  std::string title;  // UTF-8
  std::string text;   // UTF-8
  win::UINT flags = 0;
  int pid = 0;
  std::string time;  // UTC, "2006-01-02T15:04:05.000Z"
  win::INT answer = 0;
};

// In the order shown, across every process of the host.
base::Result<std::vector<MessageBoxRecord>> recordedMessageBoxes();
// Forgets the boxes and any preset answer.
base::Error clearMessageBoxes();
// The answer every later MB_YESNO box gets (IDYES or IDNO) until cleared.
base::Error presetMessageBoxAnswer(win::INT answer);

}  // namespace winsim
