// Folder listings of the simulated host: a search handle holds the matching
// entries read at FindFirstFileW, handed out one by one.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/posix_errors.h"

namespace winsim {
namespace {

class FindObject final : public KernelObject {
 public:
  const char* kind() const override { return "find"; }
  std::mutex mu;
  std::deque<win::WIN32_FIND_DATAW> entries;
};

char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "*" any run (also empty), "?" one character; other bytes compare with
// ASCII letters folded.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || foldAscii(pattern[p]) == foldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

win::FILETIME fileTime(const struct timespec& t) {
  // 100 ns intervals since 1601-01-01.
  uint64_t v = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(t.tv_nsec) / 100;
  return {static_cast<win::DWORD>(v), static_cast<win::DWORD>(v >> 32)};
}

bool fillEntry(const std::string& folder, const std::string& name, win::WIN32_FIND_DATAW& out) {
  struct stat st {};
  if (::lstat((folder + "/" + name).c_str(), &st) != 0) return false;
  auto wide = base::toUtf16(name);
  if (!wide.ok() || wide->size() >= win::MAX_PATH) return false;
  // The attributes GetFileAttributesW gives the same entry.
  auto full = base::toUtf16(folder + "/" + name);
  if (!full.ok()) return false;
  win::DWORD attributes = win::GetFileAttributesW(full->c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return false;
  std::memset(&out, 0, sizeof out);
  out.dwFileAttributes = attributes;
  out.ftCreationTime = fileTime(st.st_ctim);
  out.ftLastAccessTime = fileTime(st.st_atim);
  out.ftLastWriteTime = fileTime(st.st_mtim);
  uint64_t size =
      S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out.nFileSizeHigh = static_cast<win::DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<win::DWORD>(size);
  std::copy(wide->begin(), wide->end(), out.cFileName);
  return true;
}

}  // namespace
}  // namespace winsim

namespace win {

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
  std::string path;
  DWORD err = 0;
  if (!winsim::hostPathFromWide(fileName, path, err)) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : path.substr(0, slash);
  std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    int e = errno;
    SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : winsim::winErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  auto found = std::make_shared<winsim::FindObject>();
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (!winsim::wildcardMatch(pattern, name)) continue;
    WIN32_FIND_DATAW entry;
    if (winsim::fillEntry(folder, name, entry)) found->entries.push_back(entry);
  }
  ::closedir(dir);
  if (found->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findFileData = found->entries.front();
  found->entries.pop_front();
  return winsim::insertHandle(found);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
  auto found = winsim::lookupHandleAs<winsim::FindObject>(findFile);
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(found->mu);
  if (found->entries.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *findFileData = found->entries.front();
  found->entries.pop_front();
  return TRUE;
}

BOOL FindClose(HANDLE findFile) {
  if (!winsim::lookupHandleAs<winsim::FindObject>(findFile) || !winsim::removeHandle(findFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
