#include "testbed/update-signing/update_signing.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/hex.h"
#include "platform/winsim/code_signature.h"
#include "testbed/topology/build_tree.h"

namespace testbed {

base::Result<signingKey> loadSigningKey(const std::string& pemPath) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemPath.c_str(), "rb"), std::fclose);
  if (!f) return base::errorf("open %s: cannot read", pemPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr);
  if (!key) return base::errorf("%s: no private key", pemPath);
  if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return base::errorf("%s: not an Ed25519 key", pemPath);
  }
  return signingKey(key, EVP_PKEY_free);
}

base::Result<signingKey> testPublisherKey() {
  return loadSigningKey(tessaline::testbed::sourceFile(TESSALINE_TEST_PUBLISHER_KEY));
}

signingKey newSigningKey() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return signingKey(key, EVP_PKEY_free);
}

std::string publisherPin(const signingKey& key) {
  return base::sha256Hex(winsim::codesign::certificateOf(key.get()));
}

base::Result<std::string> signRelease(std::string_view file, const signingKey& key,
                                      std::string_view version, std::string_view platform) {
  return winsim::codesign::sign(file, key.get(), version, platform);
}

base::Error signFileInPlace(const std::string& path, const signingKey& key,
                            std::string_view version, std::string_view platform) {
  namespace fs = std::filesystem;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::errorf("open %s: cannot read", path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto signedBytes = signRelease(bytes.str(), key, version, platform);
  if (!signedBytes.ok()) return signedBytes.error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::errorf("stat %s failed", path);
  std::string tmp = path + ".signing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(signedBytes->data(), static_cast<std::streamsize>(signedBytes->size()));
    if (!out.flush()) return base::errorf("write %s failed", tmp);
  }
  ::chmod(tmp.c_str(), st.st_mode & 07777);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return base::errorf("rename %s: %s", tmp, ec.message());
  return base::Error();
}

}  // namespace testbed
