// Signs an update executable as its publisher:
//
//   tsl-update-sign --key publisher.key.pem --version 1.0.0 --platform windows FILE
//
// The file is signed in place; an earlier signature is replaced.
#include <cstdio>
#include <string>

#include "testbed/update-signing/update_signing.h"

int main(int argc, char** argv) {
  std::string key, version, platform, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& to) {
      if (i + 1 >= argc) return false;
      to = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--key") {
      ok = next(key);
    } else if (a == "--version") {
      ok = next(version);
    } else if (a == "--platform") {
      ok = next(platform);
    } else if (file.empty() && !a.starts_with("--")) {
      file = a;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "usage: tsl-update-sign --key PEM --version V --platform P FILE\n");
      return 2;
    }
  }
  if (key.empty() || version.empty() || platform.empty() || file.empty()) {
    std::fprintf(stderr, "usage: tsl-update-sign --key PEM --version V --platform P FILE\n");
    return 2;
  }
  auto loaded = testbed::loadSigningKey(key);
  if (!loaded.ok()) {
    std::fprintf(stderr, "tsl-update-sign: %s\n", loaded.error().message().c_str());
    return 1;
  }
  if (base::Error err = testbed::signFileInPlace(file, *loaded, version, platform)) {
    std::fprintf(stderr, "tsl-update-sign: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
