// The journal on disk. The worker is elevated and the folder is the user's,
// so the path is fixed by the run folder rather than taken from the client,
// and a link planted at the journal or its ".old" is never written through.
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

std::mutex journalMu;

constexpr win::DWORD kShareAll =
    win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// The journal opened for appending as itself: a link there opens as the
// link, which is refused.
win::uniqueHandle openJournal(const std::u16string& path) {
  win::uniqueHandle h(
      win::CreateFileW(path.c_str(), win::FILE_APPEND_DATA, kShareAll, nullptr, win::OPEN_ALWAYS,
                       win::FILE_ATTRIBUTE_NORMAL | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return {};
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes &
       (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY))) {
    return {};
  }
  return h;
}

int64_t sizeOf(const win::uniqueHandle& h) {
  win::LARGE_INTEGER size{};
  return win::GetFileSizeEx(h.get(), &size) ? size.QuadPart : 0;
}

}  // namespace

base::Result<std::string> checkDNSRoutingJournalPath(std::string_view path,
                                                     std::string_view validatedRunFolder) {
  std::string_view trimmed = base::trimSpace(path);
  if (trimmed.empty()) return base::newError("application router: DNS log path is empty");
  fs::path run = fs::path(std::string(validatedRunFolder)).lexically_normal();
  if (!run.has_filename()) run = run.parent_path();
  fs::path allowed = run.parent_path() / std::string(dnsRoutingJournalName);
  fs::path given = fs::path(std::string(trimmed)).lexically_normal();
  if (!given.is_absolute() || !run.is_absolute() ||
      !base::winpath::equalFold(given.string(), allowed.string())) {
    return base::errorf("application router: DNS log path %q is not %q beside the run folder",
                        std::string(trimmed), std::string(dnsRoutingJournalName));
  }
  return allowed.string();
}

void appendBoundedDNSRoutingJournal(const std::string& path, std::string_view line, int64_t limit) {
  if (line.empty()) return;
  auto journal = base::toUtf16(path);
  auto old = base::toUtf16(path + ".old");
  if (!journal.ok() || !old.ok()) return;
  std::lock_guard lock(journalMu);
  win::uniqueHandle h = openJournal(*journal);
  if (!h.ok()) return;
  if (sizeOf(h) + static_cast<int64_t>(line.size()) > limit) {
    h.close();
    // Both act on the names themselves: a link at ".old" goes, its target stays.
    win::DeleteFileW(old->c_str());
    win::MoveFileExW(journal->c_str(), old->c_str(), 0);
    h = openJournal(*journal);
    if (!h.ok()) return;
  }
  win::DWORD written = 0;
  win::WriteFile(h.get(), line.data(), static_cast<win::DWORD>(line.size()), &written, nullptr);
}

}  // namespace tessaline
