// The message boxes processes of the simulated host have shown, and the
// answers tests preset for them by title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win/winuser.h"

namespace winsim {

struct MessageBoxRecord {
  uint64_t owner = 0;  // the owner window's handle, 0 for none
  std::string title;   // UTF-8
  std::string text;    // UTF-8
  win::UINT flags = 0;
  int pid = 0;
  std::string time;  // UTC, "2006-01-02T15:04:05.000Z"
  win::INT answer = 0;
};

// In the order answered, across every process of the host.
base::Result<std::vector<MessageBoxRecord>> recordedMessageBoxes();
// Forgets the boxes and every preset answer.
base::Error clearMessageBoxes();
// Every later box with this title gets the answer (IDOK, IDCANCEL, IDYES or
// IDNO) until cleared, without being shown; a box whose buttons cannot give
// it is answered as if nothing were preset.
base::Error presetMessageBoxAnswer(const std::string& title, win::INT answer);

// The host's window system shows a box that no preset answered; nullopt
// when nobody can answer it (no display in this process). Set once, by the
// desktop part of the host where a process links it.
using MessageBoxPresenter = std::optional<win::INT> (*)(win::HWND owner, const std::string& title,
                                                        const std::string& text, win::UINT type);
void setMessageBoxPresenter(MessageBoxPresenter presenter);

}  // namespace winsim
