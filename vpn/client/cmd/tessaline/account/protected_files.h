// Local files sealed with DPAPI for the current Windows user: the
// remembered login, and the helpers the device identity files share.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaline {

base::Result<std::string> dpapiProtect(const std::string& data);
base::Result<std::string> dpapiUnprotect(const std::string& data);

// The program's atomic writer with ".device-identity-*.tmp" temporary
// names; no temporary file is left behind.
base::Error replaceDeviceIdentityFile(const std::string& path, const std::string& bytes);

struct rememberedLogin {
  std::string Gateway;   // "gateway"
  std::string Name;      // "name"
  std::string Password;  // "password"
};

base::Result<std::string> rememberedLoginPath();
// Seals the login in "credentials.dat", replaced atomically.
base::Error saveRememberedLogin(const std::string& endpoint, const std::string& name,
                                const std::string& password);
// Found only when all three fields are set; otherwise the file is removed.
struct loadedLogin {
  rememberedLogin login;
  bool found = false;
};
loadedLogin loadRememberedLogin();
void clearRememberedLogin();

// Wipes a buffer that held a secret.
void wipeSecret(std::string& s);

}  // namespace tessaline
