// The clipboard, shared by every process of the desktop and held open by at
// most one thread at a time.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_DIB = 8;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;
constexpr UINT CF_DIBV5 = 17;

constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// Fails with ERROR_ACCESS_DENIED while another thread holds the clipboard.
BOOL OpenClipboard(HWND owner);
// ERROR_CLIPBOARD_NOT_OPEN when this thread does not hold it. Handles that
// GetClipboardData gave out are invalid afterwards.
BOOL CloseClipboard();
// Bitmaps count as CF_BITMAP, CF_DIB and CF_DIBV5 alike.
BOOL IsClipboardFormatAvailable(UINT format);
// Only while this thread holds the clipboard: an HBITMAP for CF_BITMAP, a
// fixed memory block (BITMAPINFOHEADER then bottom-up pixels) for CF_DIB;
// NULL when the format is not there. The clipboard owns what it hands out.
HANDLE GetClipboardData(UINT format);

}  // namespace win
