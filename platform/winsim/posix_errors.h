// The Windows error code closest to a POSIX errno, for calls the simulated
// host answers with a Linux system call.
#pragma once

#include <string>

#include "platform/win/windows_base.h"

namespace winsim {

// ENOENT maps to ERROR_FILE_NOT_FOUND; callers that know the folder is
// missing report ERROR_PATH_NOT_FOUND themselves.
win::DWORD winErrorFromErrno(int e);

// A Windows path given as UTF-16 turned into the host path it names:
// separators become '/', a leading "\\?\" goes, a drive path goes through
// the drive map (an unmapped drive is ERROR_PATH_NOT_FOUND). Unpaired surrogates and an
// empty name fail with the Windows code to report.
bool hostPathFromWide(const win::WCHAR* name, std::string& path, win::DWORD& error);

}  // namespace winsim
