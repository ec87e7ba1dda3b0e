#include "platform/winsim/code_signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

namespace winsim::codesign {
namespace {

constexpr std::string_view kDomain = "Tessaline code signature v1";

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t getLE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string signedMessage(std::string_view contentSHA256, uint64_t contentLength,
                          std::string_view version, std::string_view platform) {
  std::string m(kDomain);
  m += '\0';
  m += contentSHA256;
  putLE(m, contentLength, 8);
  putLE(m, version.size(), 4);
  m += version;
  putLE(m, platform.size(), 4);
  m += platform;
  return m;
}

base::Result<std::optional<block>> readBlock(uint64_t fileSize, const readAtFunc& readAt) {
  if (fileSize < kTrailerSize) return std::optional<block>();
  unsigned char trailer[kTrailerSize];
  if (!readAt(fileSize - kTrailerSize, trailer, kTrailerSize)) {
    return base::newError("signature trailer unreadable");
  }
  if (std::memcmp(trailer + 4, kMagic.data(), kMagic.size()) != 0) return std::optional<block>();
  uint32_t len = getLE32(trailer);
  if (len == 0 || len > kMaxBlockSize || len > fileSize - kTrailerSize) {
    return base::newError("signature block length out of range");
  }
  std::string text(len, '\0');
  if (!readAt(fileSize - kTrailerSize - len, text.data(), len)) {
    return base::newError("signature block unreadable");
  }
  block b;
  b.contentLength = fileSize - kTrailerSize - len;
  try {
    auto doc = nlohmann::json::parse(text);
    auto field = [&](const char* key) { return doc.at(key).get<std::string>(); };
    b.version = field("version");
    b.platform = field("platform");
    auto cert = unbase64(field("certificate"));
    auto sig = unbase64(field("signature"));
    if (!cert || !sig) return base::newError("signature block encoding invalid");
    b.certificate = std::move(*cert);
    b.signature = std::move(*sig);
  } catch (const nlohmann::json::exception&) {
    return base::newError("signature block does not parse");
  }
  return std::optional<block>(std::move(b));
}

bool verifyBlock(const block& b, std::string_view contentSHA256) {
  const auto* der = reinterpret_cast<const unsigned char*>(b.certificate.data());
  pkeyPtr key(d2i_PUBKEY(nullptr, &der, static_cast<long>(b.certificate.size())), EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519 || b.signature.size() != 64) {
    return false;
  }
  std::string m = signedMessage(contentSHA256, b.contentLength, b.version, b.platform);
  mdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(b.signature.data()),
                          b.signature.size(), reinterpret_cast<const unsigned char*>(m.data()),
                          m.size()) == 1;
}

std::string certificateOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string_view contentOf(std::string_view file) {
  auto readAt = [&](uint64_t off, void* buf, size_t n) {
    if (off + n > file.size()) return false;
    std::memcpy(buf, file.data() + off, n);
    return true;
  };
  auto found = readBlock(file.size(), readAt);
  if (!found.ok() || !found->has_value()) return file;
  return file.substr(0, (*found)->contentLength);
}

base::Result<std::string> sign(std::string_view file, EVP_PKEY* key, std::string_view version,
                               std::string_view platform) {
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    return base::newError("the signing key is not an Ed25519 key");
  }
  std::string_view content = contentOf(file);
  std::string m = signedMessage(sha256(content), content.size(), version, platform);
  mdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(m.data()),
                     m.size()) != 1) {
    return base::newError("signing failed");
  }
  nlohmann::ordered_json doc{
      {"version", version},
      {"platform", platform},
      {"certificate", base64(certificateOf(key))},
      {"signature", base64(std::string_view(reinterpret_cast<char*>(sig), sigLen))}};
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return base::newError("the version and platform must be UTF-8");
  }
  std::string out(content);
  out += text;
  putLE(out, text.size(), 4);
  out += kMagic;
  return out;
}

}  // namespace winsim::codesign
