// The code signature of the simulated host: a block that the publisher's
// signing tool appends to a file. The block names the publisher's
// certificate (an Ed25519 public key as SubjectPublicKeyInfo DER), the
// file's version and update platform, and the signature under that key over
// the file's bytes before the block together with both strings.
//
// Layout at the end of a signed file: the block as JSON, its length as four
// bytes little-endian, and the eight bytes "TSLSIG01".
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace winsim::codesign {

inline constexpr std::string_view kMagic = "TSLSIG01";
inline constexpr size_t kTrailerSize = 12;      // length and magic
inline constexpr size_t kMaxBlockSize = 16384;  // a block is a few hundred bytes

struct block {
  std::string version;
  std::string platform;
  std::string certificate;  // DER
  std::string signature;    // 64 bytes
  uint64_t contentLength = 0;
};

// Exactly n bytes at offset into buf, or false.
using readAtFunc = std::function<bool(uint64_t offset, void* buf, size_t n)>;

// The block at the end of a file of fileSize bytes: none when the file ends
// without the magic; an error for a block that does not parse.
base::Result<std::optional<block>> readBlock(uint64_t fileSize, const readAtFunc& readAt);

// What the signature covers.
std::string signedMessage(std::string_view contentSHA256, uint64_t contentLength,
                          std::string_view version, std::string_view platform);

// True when the block's signature verifies under its certificate's key for
// content whose SHA-256 (32 bytes) is given.
bool verifyBlock(const block& b, std::string_view contentSHA256);

// The certificate of a key: its SubjectPublicKeyInfo DER.
std::string certificateOf(EVP_PKEY* key);

// The file's bytes without a block at their end (all of them when there is
// none).
std::string_view contentOf(std::string_view file);

// content (any block at its end dropped first) signed by key for version and
// platform: the bytes of the signed file.
base::Result<std::string> sign(std::string_view file, EVP_PKEY* key, std::string_view version,
                               std::string_view platform);

}  // namespace winsim::codesign
