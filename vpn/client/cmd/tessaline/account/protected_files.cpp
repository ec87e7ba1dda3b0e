#include "vpn/client/cmd/tessaline/account/protected_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/dpapi.h"
#include "platform/win/fileapi.h"
#include "platform/win/winbase_memory.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {
namespace {

std::string errnoText(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// The output buffer of a DPAPI call, freed on every way out.
struct localBlob {
  win::DATA_BLOB blob{0, nullptr};
  ~localBlob() {
    if (blob.pbData) {
      OPENSSL_cleanse(blob.pbData, blob.cbData);
      win::LocalFree(blob.pbData);
    }
  }
};

template <class Call>
base::Result<std::string> dpapiCall(const std::string& data, const char* name, Call call) {
  win::DATA_BLOB in{
      static_cast<win::DWORD>(data.size()),
      data.empty() ? nullptr : reinterpret_cast<win::BYTE*>(const_cast<char*>(data.data()))};
  localBlob out;
  if (!call(&in, &out.blob)) {
    return base::errorf("dpapi: %s: %w", name, base::winError(win::GetLastError()));
  }
  if (out.blob.cbData == 0 || !out.blob.pbData) return std::string();
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace

void wipeSecret(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

base::Result<std::string> dpapiProtect(const std::string& data) {
  return dpapiCall(data, "CryptProtectData", [](win::DATA_BLOB* in, win::DATA_BLOB* out) {
    return win::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, 0, out);
  });
}

base::Result<std::string> dpapiUnprotect(const std::string& data) {
  return dpapiCall(data, "CryptUnprotectData", [](win::DATA_BLOB* in, win::DATA_BLOB* out) {
    return win::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, 0, out);
  });
}

base::Error replaceDeviceIdentityFile(const std::string& path, const std::string& bytes) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string pattern = (std::filesystem::path(dir) / ".device-identity-XXXXXX.tmp").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::errorf("creating temporary file in %s: %s", dir, errnoText(errno));
  std::string tmp(name.data());
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(base::errorf("chmod %s: %s", tmp, errnoText(errno)));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::errorf("write %s: %s", tmp, errnoText(errno)));
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(base::errorf("sync %s: %s", tmp, errnoText(errno)));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(base::errorf("close %s: %s", tmp, errnoText(errno)));
  auto from = base::toUtf16(tmp);
  auto to = base::toUtf16(path);
  if (!from.ok()) return fail(from.error());
  if (!to.ok()) return fail(to.error());
  if (!win::MoveFileExW(from->c_str(), to->c_str(),
                        win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH)) {
    return fail(base::errorf("MoveFileEx %s: %w", path, base::winError(win::GetLastError())));
  }
  return base::Error();
}

base::Result<std::string> rememberedLoginPath() {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / "credentials.dat").string();
}

base::Error saveRememberedLogin(const std::string& endpoint, const std::string& name,
                                const std::string& password) {
  auto path = rememberedLoginPath();
  if (!path.ok()) return path.error();
  nlohmann::ordered_json doc;
  doc["gateway"] = endpoint;
  doc["name"] = name;
  doc["password"] = password;
  std::string plain;
  try {
    plain = doc.dump();
  } catch (const std::exception& e) {
    return base::errorf("encoding remembered login: %s", e.what());
  }
  auto sealed = dpapiProtect(plain);
  wipeSecret(plain);
  if (!sealed.ok()) return sealed.error();
  // Replaced atomically: a torn write would silently forget the login.
  return replaceDeviceIdentityFile(*path, *sealed);
}

loadedLogin loadRememberedLogin() {
  auto path = rememberedLoginPath();
  if (!path.ok()) return {};
  loadedLogin out;
  if (auto sealed = readWholeFile(*path); sealed.ok()) {
    if (auto plain = dpapiUnprotect(*sealed); plain.ok()) {
      if (auto doc = parseJSONDocument(*plain, jsonTrailing::refused); doc.ok()) {
        jsonFields in(*doc, "remembered login");
        in.text("gateway", out.login.Gateway);
        in.text("name", out.login.Name);
        in.text("password", out.login.Password);
        out.found = !in.error() && !out.login.Gateway.empty() && !out.login.Name.empty() &&
                    !out.login.Password.empty();
      }
      wipeSecret(*plain);
    }
  }
  if (!out.found) {
    ::unlink(path->c_str());
    wipeSecret(out.login.Password);
    return {};
  }
  return out;
}

void clearRememberedLogin() {
  auto path = rememberedLoginPath();
  if (path.ok()) ::unlink(path->c_str());
}

}  // namespace tessaline
