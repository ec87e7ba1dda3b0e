// Folders of the simulated host.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/win/fileapi.h"
#include "platform/winsim/posix_errors.h"

namespace win {

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  (void)securityAttributes;
  std::string path;
  DWORD err = 0;
  if (!winsim::hostPathFromWide(pathName, path, err)) {
    SetLastError(err);
    return FALSE;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return TRUE;
  int e = errno;
  SetLastError(e == EEXIST   ? ERROR_ALREADY_EXISTS
               : e == ENOENT ? ERROR_PATH_NOT_FOUND
                             : winsim::winErrorFromErrno(e));
  return FALSE;
}

}  // namespace win
