#include "vpn/client/cmd/tessaline/account/protected_files.h"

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
  return writeFileAtomic(path, bytes, "device-identity");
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
    deleteFile(*path);
    wipeSecret(out.login.Password);
    return {};
  }
  return out;
}

void clearRememberedLogin() {
  auto path = rememberedLoginPath();
  if (path.ok()) deleteFile(*path);
}

}  // namespace tessaline
