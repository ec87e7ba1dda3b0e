#include "platform/winsim/posix_errors.h"

#include <cerrno>

#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/winsim/drive_map.h"

namespace winsim {

win::DWORD winErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return win::ERROR_SUCCESS;
    case ENOENT:
      return win::ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return win::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return win::ERROR_ACCESS_DENIED;
    case EEXIST:
      return win::ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return win::ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return win::ERROR_NOT_SAME_DEVICE;
    case EROFS:
      return win::ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
      return win::ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return win::ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return win::ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return win::ERROR_INVALID_PARAMETER;
    case EBUSY:
    case ETXTBSY:
      return win::ERROR_SHARING_VIOLATION;
    case EAGAIN:
    case EDEADLK:
      return win::ERROR_LOCK_VIOLATION;
    case ELOOP:
      return win::ERROR_INVALID_NAME;
    default:
      return win::ERROR_GEN_FAILURE;
  }
}

bool hostPathFromWide(const win::WCHAR* name, std::string& path, win::DWORD& error) {
  path.clear();
  if (!name || !*name) {
    error = win::ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::u16string_view w(name);
  // The long-path prefix means nothing on the host.
  if (w.size() >= 4 && w[0] == u'\\' && w[1] == u'\\' && w[2] == u'?' && w[3] == u'\\') {
    w.remove_prefix(4);
  }
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) {
        error = win::ERROR_INVALID_NAME;
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      error = win::ERROR_INVALID_NAME;
      return false;
    }
    if (cp == u'\\') cp = u'/';
    base::appendUtf8(path, cp);
  }
  if (path.empty()) {
    error = win::ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (path.size() >= 2 && path[1] == ':') {
    // A drive path names a file only under a mapped drive.
    auto host = hostPathOfDrivePath(path);
    if (!host) {
      error = win::ERROR_PATH_NOT_FOUND;
      path.clear();
      return false;
    }
    path = std::move(*host);
  }
  return true;
}

}  // namespace winsim
