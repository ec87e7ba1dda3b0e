#include "platform/winsim/sim_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

bool validUserName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validHostId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> simUserName() {
  const char* env = std::getenv(kUserEnv);
  std::string name = env && *env ? env : kDefaultUser;
  if (!validUserName(name)) return base::errorf("simulated host: bad user name %q", name);
  return name;
}

base::Result<std::string> simUserKey() {
  auto name = simUserName();
  if (!name) return name.error();
  return base::toLowerASCII(*name);
}

base::Result<std::string> simHostId() {
  auto dir = hostDir();
  if (!dir) return dir.error();
  std::string id;
  base::Error err = withHostLock([&]() -> base::Error {
    auto path = *dir / "host-id";
    std::ifstream in(path);
    if (in) {
      std::getline(in, id);
      if (!validHostId(id))
        return base::errorf("simulated host: host id in %s is damaged", path.string());
      return base::Error();
    }
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::newError("simulated host: no random source");
    id = base::hexEncode(raw);
    auto tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::errorf("simulated host: write host id: %s", std::strerror(errno));
    std::string line = id + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return base::errorf("simulated host: write host id: %s", std::strerror(errno));
    }
    return base::Error();
  });
  if (err) return err;
  return id;
}

base::Result<std::string> simUserSid() {
  auto key = simUserKey();
  if (!key) return key.error();
  auto host = simHostId();
  if (!host) return host.error();
  std::string input = "winsim-user-sid\n" + *host + "\n" + *key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return base::newError("simulated host: user SID digest failed");
  }
  auto part = [&](int i) {
    return (uint32_t{digest[4 * i]} << 24) | (uint32_t{digest[4 * i + 1]} << 16) |
           (uint32_t{digest[4 * i + 2]} << 8) | uint32_t{digest[4 * i + 3]};
  };
  return base::sprintf("S-1-5-21-%d-%d-%d-1001", part(0), part(1), part(2));
}

base::Result<std::filesystem::path> simUserDir() {
  auto dir = hostDir();
  if (!dir) return dir.error();
  auto key = simUserKey();
  if (!key) return key.error();
  auto path = *dir / "users" / *key;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::errorf("simulated host: create %s: %s", path.string(), ec.message());
  ::chmod(path.c_str(), 0700);
  return path;
}

}  // namespace winsim
