// Data protection of the simulated host: AES-256-GCM under a random master
// key of the user (users/<user>/dpapi-master.key in the host folder), with the
// user's SID, the host's id and the caller's entropy authenticated alongside,
// so a blob opens only for that user on that host.
//
// Blob: "WSDP" | version 1 | 12-byte nonce | ciphertext | 16-byte tag.
// Plaintext: description length (4 bytes, big-endian) | description
// (UTF-16LE) | data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/win/dpapi.h"
#include "platform/win/fileapi.h"
#include "platform/win/winbase_memory.h"
#include "platform/winsim/local_memory.h"
#include "platform/winsim/sim_user.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

using win::BOOL;
using win::DWORD;

constexpr uint8_t kMagic[4] = {'W', 'S', 'D', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kHeaderSize = sizeof kMagic + 1 + kNonceSize;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr const char* kKeyFile = "dpapi-master.key";

// Bytes wiped when they go.
struct Secret {
  std::vector<uint8_t> bytes;
  Secret() = default;
  explicit Secret(size_t n) : bytes(n) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

BOOL fail(DWORD code) {
  win::SetLastError(code);
  return win::FALSE;
}

bool readAll(int fd, uint8_t* out, size_t want, size_t& got) {
  got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The user's master key. Without create, a missing key fails: nothing can
// have been sealed for this user on this host.
DWORD masterKey(bool create, Secret& key) {
  auto dir = simUserDir();
  if (!dir) return win::ERROR_GEN_FAILURE;
  DWORD code = win::ERROR_SUCCESS;
  base::Error err = withHostLock([&]() -> base::Error {
    std::string path = (*dir / kKeyFile).string();
    key.bytes.assign(kKeySize + 1, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      size_t got = 0;
      bool ok = readAll(fd, key.bytes.data(), key.bytes.size(), got);
      ::close(fd);
      // A damaged key is never replaced: that would lose every sealed secret.
      if (!ok || got != kKeySize) code = win::ERROR_INVALID_DATA;
      key.bytes.resize(kKeySize);
      return base::Error();
    }
    if (errno != ENOENT || !create) {
      code = errno == ENOENT ? win::ERROR_INVALID_DATA : win::ERROR_ACCESS_DENIED;
      return base::Error();
    }
    key.bytes.resize(kKeySize);
    if (RAND_bytes(key.bytes.data(), kKeySize) != 1) {
      code = win::ERROR_GEN_FAILURE;
      return base::Error();
    }
    std::string tmp = path + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      code = win::ERROR_ACCESS_DENIED;
      return base::Error();
    }
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, key.bytes.data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      code = win::ERROR_GEN_FAILURE;
      return base::Error();
    }
    int d = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
    return base::Error();
  });
  if (err) return win::ERROR_GEN_FAILURE;
  return code;
}

void appendField(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), p, p + n);
}

// What the tag covers besides the ciphertext: the header, who, where, and the entropy.
DWORD associatedData(const uint8_t* header, const win::DATA_BLOB* entropy,
                     std::vector<uint8_t>& aad) {
  auto sid = simUserSid();
  auto host = simHostId();
  if (!sid || !host) return win::ERROR_GEN_FAILURE;
  aad.assign(header, header + kHeaderSize);
  appendField(aad, reinterpret_cast<const uint8_t*>(sid->data()), sid->size());
  appendField(aad, reinterpret_cast<const uint8_t*>(host->data()), host->size());
  if (entropy && entropy->cbData) {
    appendField(aad, entropy->pbData, entropy->cbData);
  } else {
    appendField(aad, nullptr, 0);
  }
  return win::ERROR_SUCCESS;
}

bool seal(const Secret& key, const uint8_t* header, const std::vector<uint8_t>& aad,
          const Secret& plain, std::vector<uint8_t>& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out.assign(header, header + kHeaderSize);
  out.resize(kHeaderSize + plain.bytes.size() + kTagSize);
  int len = 0, total = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(),
                               header + sizeof kMagic + 1) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kHeaderSize, &len, plain.bytes.data(),
                              static_cast<int>(plain.bytes.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kHeaderSize + total, &len) == 1;
  total += len;
  ok = ok && static_cast<size_t>(total) == plain.bytes.size() &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                           out.data() + kHeaderSize + plain.bytes.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool unseal(const Secret& key, const std::vector<uint8_t>& aad, const uint8_t* blob, size_t size,
            Secret& plain) {
  size_t cipherSize = size - kHeaderSize - kTagSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  plain.bytes.assign(cipherSize, 0);
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), blob + size - kTagSize, kTagSize);
  int len = 0, total = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), blob + sizeof kMagic + 1) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, plain.bytes.data(), &len, blob + kHeaderSize,
                        static_cast<int>(cipherSize)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain.bytes.data() + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool validBlob(const win::DATA_BLOB* b) {
  return b && (b->cbData == 0 || b->pbData);
}

// Checks the arguments both calls share and empties the output for them.
bool startCall(const win::DATA_BLOB* dataIn, const win::DATA_BLOB* optionalEntropy,
               const void* reserved, win::DWORD flags, win::DATA_BLOB* dataOut) {
  if (!validBlob(dataIn) || !dataOut || reserved || (flags & ~win::CRYPTPROTECT_UI_FORBIDDEN) ||
      (optionalEntropy && !validBlob(optionalEntropy))) {
    return false;
  }
  dataOut->cbData = 0;
  dataOut->pbData = nullptr;
  return true;
}

}  // namespace
}  // namespace winsim

namespace win {

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR dataDescription, DATA_BLOB* optionalEntropy,
                      PVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags,
                      DATA_BLOB* dataOut) {
  using namespace winsim;
  if (!startCall(dataIn, optionalEntropy, reserved, flags, dataOut)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  Secret key;
  if (DWORD code = masterKey(true, key)) return fail(code);

  std::u16string_view description = dataDescription ? dataDescription : u"";
  Secret plain;
  size_t descSize = description.size() * 2;
  for (int shift = 24; shift >= 0; shift -= 8) {
    plain.bytes.push_back(static_cast<uint8_t>(descSize >> shift));
  }
  for (char16_t c : description) {
    plain.bytes.push_back(static_cast<uint8_t>(c));
    plain.bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  const uint8_t* input = dataIn->pbData;
  size_t inputSize = dataIn->cbData;
  if (inputSize) plain.bytes.insert(plain.bytes.end(), input, input + inputSize);

  std::vector<uint8_t> blob;
  // A fresh nonce while the input shows up in the output by chance.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic, sizeof kMagic);
    header[sizeof kMagic] = kVersion;
    if (RAND_bytes(header + sizeof kMagic + 1, kNonceSize) != 1) return fail(ERROR_GEN_FAILURE);
    std::vector<uint8_t> aad;
    if (DWORD code = associatedData(header, optionalEntropy, aad)) return fail(code);
    if (!seal(key, header, aad, plain, blob)) return fail(ERROR_GEN_FAILURE);
    if (inputSize == 0 ||
        std::search(blob.begin(), blob.end(), input, input + inputSize) == blob.end()) {
      break;
    }
  }
  void* out = localAllocCopy(blob.data(), blob.size());
  if (!out) return FALSE;
  dataOut->cbData = static_cast<DWORD>(blob.size());
  dataOut->pbData = static_cast<BYTE*>(out);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* dataDescription, DATA_BLOB* optionalEntropy,
                        PVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags,
                        DATA_BLOB* dataOut) {
  using namespace winsim;
  if (!startCall(dataIn, optionalEntropy, reserved, flags, dataOut)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (dataDescription) *dataDescription = nullptr;
  const uint8_t* blob = dataIn->pbData;
  size_t size = dataIn->cbData;
  if (size < kHeaderSize + kTagSize || std::memcmp(blob, kMagic, sizeof kMagic) != 0 ||
      blob[sizeof kMagic] != kVersion) {
    return fail(ERROR_INVALID_DATA);
  }
  Secret key;
  if (DWORD code = masterKey(false, key)) return fail(code);
  std::vector<uint8_t> aad;
  if (DWORD code = associatedData(blob, optionalEntropy, aad)) return fail(code);
  Secret plain;
  if (!winsim::unseal(key, aad, blob, size, plain)) return fail(ERROR_INVALID_DATA);

  const auto& p = plain.bytes;
  if (p.size() < 4) return fail(ERROR_INVALID_DATA);
  size_t descSize = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (descSize % 2 || descSize > p.size() - 4) return fail(ERROR_INVALID_DATA);
  size_t dataOffset = 4 + descSize;

  if (dataDescription) {
    std::u16string text;
    for (size_t i = 4; i < dataOffset; i += 2) {
      text += static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    }
    text += u'\0';
    void* d = localAllocCopy(text.data(), text.size() * sizeof(char16_t));
    if (!d) return FALSE;
    *dataDescription = static_cast<LPWSTR>(d);
  }
  void* out = localAllocCopy(p.data() + dataOffset, p.size() - dataOffset);
  if (!out) {
    if (dataDescription && *dataDescription) {
      LocalFree(*dataDescription);
      *dataDescription = nullptr;
    }
    return FALSE;
  }
  dataOut->cbData = static_cast<DWORD>(p.size() - dataOffset);
  dataOut->pbData = static_cast<BYTE*>(out);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
