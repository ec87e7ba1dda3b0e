#include "vpn/client/cmd/tessaline/common/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/format.h"

namespace tessaline {
namespace {

struct errnoError : base::ErrorNode {
  std::string op, path;
  int code = 0;
  std::string message() const override {
    return op + " " + path + ": " + std::error_code(code, std::generic_category()).message();
  }
};

base::Error pathError(std::string op, std::string path, int code) {
  auto node = std::make_shared<errnoError>();
  node->op = std::move(op);
  node->path = std::move(path);
  node->code = code;
  return base::Error(node);
}

}  // namespace

bool isNotExist(const base::Error& err) {
  const errnoError* e = base::as<errnoError>(err);
  return e != nullptr && e->code == ENOENT;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Error writeFileFlushedAndRename(const std::string& path, const std::string& tmpPath,
                                      const std::string& data, unsigned mode) {
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", tmpPath, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return pathError("write", tmpPath, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return pathError("sync", tmpPath, e);
  }
  if (::close(fd) != 0) return pathError("close", tmpPath, errno);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    return pathError("rename " + tmpPath, path, errno);
  }
  return base::Error();
}

}  // namespace tessaline
