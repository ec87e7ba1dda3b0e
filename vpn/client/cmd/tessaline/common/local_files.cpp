#include "vpn/client/cmd/tessaline/common/local_files.h"

#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

constexpr win::DWORD kShareAll =
    win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
constexpr size_t kChunk = 1u << 20;

base::Error pathError(std::string_view op, std::string_view path, win::DWORD code) {
  return base::errorf("%s %s: %w", op, path, base::winError(code));
}
base::Error lastError(std::string_view op, std::string_view path) {
  return pathError(op, path, win::GetLastError());
}

base::Result<std::u16string> wide(std::string_view path, std::string_view op) {
  auto w = base::toUtf16(path);
  if (!w.ok()) return base::errorf("%s %s: %w", op, path, w.error());
  return *w;
}

// Opens an existing plain file for reading.
base::Result<win::HANDLE> openForRead(const std::string& path) {
  auto w = wide(path, "open");
  if (!w.ok()) return w.error();
  win::HANDLE h = win::CreateFileW(w->c_str(), win::GENERIC_READ, kShareAll, nullptr,
                                   win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) return lastError("open", path);
  return h;
}

base::Error writeAll(win::HANDLE h, std::string_view data, std::string_view path) {
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min(data.size() - done, kChunk);
    win::DWORD written = 0;
    if (!win::WriteFile(h, data.data() + done, static_cast<win::DWORD>(chunk), &written, nullptr)) {
      return lastError("write", path);
    }
    if (written == 0) return base::errorf("write %s: short write", path);
    done += written;
  }
  return base::Error();
}

base::Error readAll(win::HANDLE h, std::string& out, size_t limit, std::string_view path) {
  char buf[8192];
  while (out.size() < limit) {
    win::DWORD got = 0;
    win::DWORD want = static_cast<win::DWORD>(std::min(sizeof buf, limit - out.size()));
    if (!win::ReadFile(h, buf, want, &got, nullptr)) return lastError("read", path);
    if (got == 0) break;
    out.append(buf, got);
  }
  return base::Error();
}

std::string randomHex() {
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return "";
  return base::hexEncode(std::span<const uint8_t>(r, sizeof r));
}

}  // namespace

bool isNotExist(const base::Error& err) {
  auto code = base::winErrorCode(err);
  return code && (*code == win::ERROR_FILE_NOT_FOUND || *code == win::ERROR_PATH_NOT_FOUND);
}

base::Result<std::string> readFileHead(const std::string& path, size_t maxBytes) {
  auto h = openForRead(path);
  if (!h.ok()) return h.error();
  win::uniqueHandle file(*h);
  std::string data;
  if (base::Error err = readAll(file.get(), data, maxBytes, path)) return err;
  return data;
}

base::Result<std::string> readFileHeadNoLink(const std::string& path, size_t maxBytes) {
  auto w = wide(path, "open");
  if (!w.ok()) return w.error();
  win::uniqueHandle file(win::CreateFileW(w->c_str(), win::GENERIC_READ, kShareAll, nullptr,
                                          win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  if (file.get() == win::INVALID_HANDLE_VALUE) return lastError("open", path);
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(file.get(), &info)) return lastError("inspect", path);
  if (info.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::errorf("%s is a link; refusing to follow it", path);
  }
  if (info.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
    return base::errorf("%s is not a plain file", path);
  }
  std::string data;
  if (base::Error err = readAll(file.get(), data, maxBytes, path)) return err;
  return data;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  return readFileHead(path, SIZE_MAX);
}

base::Error moveFileReplacing(const std::string& from, const std::string& to) {
  auto f = wide(from, "rename");
  if (!f.ok()) return f.error();
  auto t = wide(to, "rename");
  if (!t.ok()) return t.error();
  if (!win::MoveFileExW(f->c_str(), t->c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    return lastError("rename " + from, to);
  }
  return base::Error();
}

base::Error deleteFile(const std::string& path) {
  auto w = wide(path, "remove");
  if (!w.ok()) return w.error();
  if (win::DeleteFileW(w->c_str())) return base::Error();
  base::Error err = lastError("remove", path);
  return isNotExist(err) ? base::Error() : err;
}

base::Result<int64_t> fileSize(const std::string& path) {
  auto h = openForRead(path);
  if (!h.ok()) return h.error();
  win::uniqueHandle file(*h);
  win::LARGE_INTEGER size{};
  if (!win::GetFileSizeEx(file.get(), &size)) return lastError("stat", path);
  return size.QuadPart;
}

base::Result<std::string> readFileTail(const std::string& path, int64_t maxBytes) {
  auto h = openForRead(path);
  if (!h.ok()) return h.error();
  win::uniqueHandle file(*h);
  win::LARGE_INTEGER size{};
  if (!win::GetFileSizeEx(file.get(), &size)) return lastError("read", path);
  if (size.QuadPart > maxBytes) {
    win::LARGE_INTEGER to{};
    to.QuadPart = size.QuadPart - maxBytes;
    if (!win::SetFilePointerEx(file.get(), to, nullptr, win::FILE_BEGIN)) {
      return lastError("read", path);
    }
  }
  std::string data;
  size_t want = static_cast<size_t>(std::min<int64_t>(size.QuadPart, maxBytes));
  if (base::Error err = readAll(file.get(), data, want, path)) return err;
  return data;  // shorter when the file shrank meanwhile
}

base::Error appendToFile(const std::string& path, std::string_view data) {
  auto w = wide(path, "open");
  if (!w.ok()) return w.error();
  win::uniqueHandle file(win::CreateFileW(w->c_str(), win::FILE_APPEND_DATA, kShareAll, nullptr,
                                          win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return lastError("open", path);
  if (base::Error err = writeAll(file.get(), data, path)) return err;
  if (!file.close()) return lastError("close", path);
  return base::Error();
}

base::Error writeFileAtomic(const std::string& path, std::string_view data,
                            std::string_view tempStem) {
  auto target = wide(path, "open");
  if (!target.ok()) return target.error();
  fs::path folder = fs::path(path).parent_path();
  std::string stem = tempStem.empty() ? fs::path(path).filename().string() : std::string(tempStem);

  // A fresh name each try (CREATE_NEW never opens what is there, a link
  // included); another writer's leftover is never reused.
  std::optional<win::uniqueHandle> temp;
  std::u16string tempWide;
  std::string tempPath;
  for (int attempt = 0; attempt < 100 && !temp; ++attempt) {
    std::string hex = randomHex();
    if (hex.empty()) return base::newError("crypto random source failed");
    tempPath = (folder / ("." + stem + "-" + hex + ".tmp")).string();
    auto w = wide(tempPath, "open");
    if (!w.ok()) return w.error();
    win::HANDLE h = win::CreateFileW(w->c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                     win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) {
      win::DWORD code = win::GetLastError();
      if (code == win::ERROR_FILE_EXISTS || code == win::ERROR_ALREADY_EXISTS) continue;
      return pathError("open", tempPath, code);
    }
    temp.emplace(h);
    tempWide = std::move(*w);
  }
  if (!temp) return pathError("open", tempPath, win::ERROR_FILE_EXISTS);

  auto fail = [&](base::Error err) {
    temp->close();
    win::DeleteFileW(tempWide.c_str());
    return err;
  };
  if (base::Error err = writeAll(temp->get(), data, tempPath)) return fail(err);
  if (!win::FlushFileBuffers(temp->get())) return fail(lastError("sync", tempPath));
  if (!temp->close()) return fail(lastError("close", tempPath));
  if (!win::MoveFileExW(tempWide.c_str(), target->c_str(),
                        win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError("rename " + tempPath, path));
  }
  return base::Error();
}

base::Error makeFolderAll(const std::string& dir) {
  auto w = wide(dir, "mkdir");
  if (!w.ok()) return w.error();
  win::DWORD attrs = win::GetFileAttributesW(w->c_str());
  if (attrs != win::INVALID_FILE_ATTRIBUTES) {
    if (attrs & win::FILE_ATTRIBUTE_DIRECTORY) return base::Error();
    return pathError("mkdir", dir, win::ERROR_ALREADY_EXISTS);
  }
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != fs::path(dir)) {
    if (base::Error err = makeFolderAll(parent.string())) return err;
  }
  if (!win::CreateDirectoryW(w->c_str(), nullptr)) {
    win::DWORD code = win::GetLastError();
    // Another process may have made it in the meantime.
    attrs = win::GetFileAttributesW(w->c_str());
    if (attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
      return base::Error();
    }
    return pathError("mkdir", dir, code);
  }
  return base::Error();
}

}  // namespace tessaline
