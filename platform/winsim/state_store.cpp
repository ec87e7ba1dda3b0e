#include "platform/winsim/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/format.h"
#include "platform/winsim/posix_errors.h"

namespace winsim {
namespace {

thread_local int lockDepth = 0;
std::mutex processLock;  // flock is per open file; serialise threads too

bool validDocumentName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

// The failing step with the Windows code of errno, so a caller can tell the
// lack of descriptors from damaged state.
base::Error hostError(std::string_view step, int e) {
  return base::errorf("simulated host: %s: %w", step, base::winError(winErrorFromErrno(e)));
}

// The whole file, none for a missing one; a file that cannot be read is an
// error and never an empty document.
base::Result<std::optional<std::string>> readDocumentFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return hostError("read " + path.filename().string(), errno);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return hostError("read " + path.filename().string(), e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

base::Result<std::filesystem::path> hostDir() {
  const char* dir = std::getenv(kHostDirEnv);
  if (!dir || !*dir) return base::errorf("simulated host: %s is not set", kHostDirEnv);
  std::filesystem::path p(dir);
  std::error_code ec;
  std::filesystem::create_directories(p / "state", ec);
  if (ec) return base::errorf("simulated host: create %s: %s", p.string(), ec.message());
  return p;
}

base::Error withHostLock(const std::function<base::Error()>& fn) {
  if (lockDepth > 0) return fn();
  auto dir = hostDir();
  if (!dir) return dir.error();
  std::lock_guard guard(processLock);
  std::string lockPath = (*dir / "state" / ".lock").string();
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return hostError("open lock", errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return hostError("lock", e);
    }
  }
  ++lockDepth;
  base::Error err = fn();
  --lockDepth;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return err;
}

base::Result<nlohmann::json> readState(std::string_view document) {
  if (!validDocumentName(document))
    return base::errorf("simulated host: bad document %q", document);
  nlohmann::json doc = nlohmann::json::object();
  base::Error err = withHostLock([&]() -> base::Error {
    auto dir = hostDir();
    if (!dir) return dir.error();
    auto text = readDocumentFile(*dir / "state" / (std::string(document) + ".json"));
    if (!text) return text.error();
    if (!*text || (*text)->empty()) return base::Error();
    auto parsed = nlohmann::json::parse(**text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return base::errorf("simulated host: document %q is corrupt", document);
    }
    doc = std::move(parsed);
    return base::Error();
  });
  if (err) return err;
  return doc;
}

base::Error updateState(std::string_view document,
                        const std::function<base::Error(nlohmann::json&)>& change) {
  if (!validDocumentName(document))
    return base::errorf("simulated host: bad document %q", document);
  return withHostLock([&]() -> base::Error {
    auto doc = readState(document);
    if (!doc) return doc.error();
    if (base::Error err = change(*doc)) return err;
    auto dir = hostDir();
    if (!dir) return dir.error();
    auto target = *dir / "state" / (std::string(document) + ".json");
    auto tmp = target;
    tmp += ".tmp";
    std::string text = doc->dump(1);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return hostError(base::sprintf("write %q", document), errno);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return hostError(base::sprintf("write %q", document), e);
      }
      off += static_cast<size_t>(n);
    }
    // No fsync: the host's state is shared memory of its processes, not data
    // that must outlive the machine; the rename alone keeps readers whole.
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      return hostError(base::sprintf("replace %q", document), errno);
    }
    return base::Error();
  });
}

}  // namespace winsim
