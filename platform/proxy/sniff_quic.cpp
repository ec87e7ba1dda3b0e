// The client's Initial packet is protected with keys anyone can derive from
// its destination connection ID (RFC 9001, section 5), so its ClientHello
// can be read without taking part in the handshake.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "platform/proxy/sniff.h"

namespace tessaline::proxy::sniff {
namespace {

// The salt belongs to QUIC version 1 alone, which is why quic turns down other version numbers
// before deriving keys.
constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

using Secret = std::array<uint8_t, 32>;

// Serves both halves of HKDF: keyed with the salt it is the extract step, keyed with a secret it
// gives one block of the expand step. The 32-byte digest fills a Secret exactly.
Secret hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Secret out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context, at most 32 bytes.
std::vector<uint8_t> expandLabel(const Secret& secret, std::string_view label, size_t length) {
  std::string full = "tls13 " + std::string(label);
  // For "quic key" and length 16 the info is 00 10, then 0e for the 14 characters of "tls13 quic
  // key", the text itself, 00 for the empty context and 01.
  std::vector<uint8_t> info = {uint8_t(length >> 8), uint8_t(length), uint8_t(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);  // HKDF's first block counter
  Secret t = hmac(secret, info);
  // Just one block is computed, so a length above 32 would read past t.
  return {t.begin(), t.begin() + static_cast<std::ptrdiff_t>(length)};
}

// The top two bits of the first byte give the size: 1, 2, 4 or 8 bytes. 40 19 is a two-byte number
// worth 25. On failure pos stays where it was.
bool varint(std::span<const uint8_t> d, size_t& pos, uint64_t& out) {
  if (pos >= d.size()) return false;
  size_t len = size_t{1} << (d[pos] >> 6);
  if (pos + len > d.size()) return false;
  out = d[pos] & 0x3f;
  for (size_t i = 1; i < len; ++i) out = (out << 8) | d[pos + i];
  pos += len;
  return true;
}

// Encrypts a single 16-byte block to make the header protection mask; in must have 16 readable
// bytes.
bool aesEcb(const std::vector<uint8_t>& key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, out, &n, in, 16) == 1 &&
            n == 16;
  // Freeing a null context does nothing, so a failed allocation takes the same way out.
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The last 16 bytes of sealed are the tag. plain is written before the tag is checked, so its
// content counts only when this returns true.
bool aesGcmOpen(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                std::vector<uint8_t>& plain) {
  if (sealed.size() < 16) return false;
  size_t len = sealed.size() - 16;
  plain.resize(len);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  // The order matters: the cipher, then the nonce length, then key and nonce; the header goes in
  // with no output buffer, as data that is authenticated but not encrypted. The tag must be set
  // before the final call, which compares it.
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n, sealed.data(), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<uint8_t*>(sealed.data() + len)) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The CRYPTO frames of a decrypted Initial, joined from offset 0.
std::vector<uint8_t> cryptoStream(std::span<const uint8_t> p) {
  // Keyed by offset, because frames may stand in any order in the packet. The spans point into p
  // and copy nothing.
  std::map<uint64_t, std::span<const uint8_t>> parts;
  size_t pos = 0;
  while (pos < p.size()) {
    uint64_t type = 0;
    if (!varint(p, pos, type)) break;
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      // An ACK holds the largest number, the delay, the range count and the first range, then two
      // numbers for each further range. Type 3 adds three ECN counts. They are read just to find
      // where the next frame starts.
      uint64_t v = 0, ranges = 0;
      if (!varint(p, pos, v) || !varint(p, pos, v) || !varint(p, pos, ranges) || !varint(p, pos, v))
        break;
      bool ok = true;
      for (uint64_t i = 0; ok && i < ranges; ++i) ok = varint(p, pos, v) && varint(p, pos, v);
      if (ok && type == 0x03) ok = varint(p, pos, v) && varint(p, pos, v) && varint(p, pos, v);
      if (!ok) break;
      continue;
    }
    // The length of another frame type is not known here, so the walk ends; the CRYPTO data
    // gathered so far is still used.
    if (type != 0x06) break;
    uint64_t offset = 0, length = 0;
    if (!varint(p, pos, offset) || !varint(p, pos, length) || length > p.size() - pos) break;
    parts[offset] = p.subspan(pos, length);
    pos += length;
  }
  std::vector<uint8_t> out;
  for (const auto& [offset, data] : parts) {
    // Stops at the first gap: with 100 bytes at offset 0 and the next part at 300, the result is
    // those 100 bytes.
    if (offset != out.size()) break;
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

}  // namespace

Result quic(std::span<const uint8_t> d) {
  Result no{Outcome::notThis, ""};
  // Long header, fixed bit, type Initial; version 1.
  if (d.size() < 7 || (d[0] & 0xf0) != 0xc0) return no;
  if (d[1] != 0 || d[2] != 0 || d[3] != 0 || d[4] != 1) return no;
  size_t pos = 5;
  size_t dcidLen = d[pos++];
  // One byte must remain after this ID, since the length of the source ID is read next without
  // another check.
  if (dcidLen > 20 || pos + dcidLen >= d.size()) return no;
  auto dcid = d.subspan(pos, dcidLen);
  pos += dcidLen;
  size_t scidLen = d[pos++];
  if (scidLen > 20 || pos + scidLen > d.size()) return no;
  pos += scidLen;
  uint64_t tokenLen = 0, length = 0;
  if (!varint(d, pos, tokenLen) || tokenLen > d.size() - pos) return no;
  pos += tokenLen;
  // length covers the packet number and the sealed payload. The minimum of 20 keeps the 16-byte
  // sample, taken 4 bytes in, inside the packet, and keeps length - pnLen from wrapping.
  if (!varint(d, pos, length) || length > d.size() - pos || length < 20) return no;
  size_t pnOffset = pos;

  // The chain runs from the destination ID to the initial secret, to the client's secret, and from
  // that to the payload key, the nonce base and the header key.
  Secret initial = hmac(kInitialSaltV1, dcid);
  auto clientSecretBytes = expandLabel(initial, "client in", 32);
  Secret client{};
  std::memcpy(client.data(), clientSecretBytes.data(), 32);
  auto key = expandLabel(client, "quic key", 16);
  auto iv = expandLabel(client, "quic iv", 12);
  auto hp = expandLabel(client, "quic hp", 16);

  uint8_t mask[16];
  // The sample is taken as if the packet number had 4 bytes, because its true length is still
  // masked at this point.
  if (!aesEcb(hp, d.data() + pnOffset + 4, mask)) return no;
  std::vector<uint8_t> header(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(pnOffset));
  uint8_t first = d[0] ^ (mask[0] & 0x0f);
  // The low two bits hold the length less one: 01 means a two-byte packet number.
  size_t pnLen = (first & 0x03) + 1;
  // The header is authenticated in its unmasked form, so the copy gets the plain first byte and
  // the plain packet number; with the masked bytes the tag would not match.
  header[0] = first;
  uint64_t pn = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    uint8_t b = d[pnOffset + i] ^ mask[1 + i];
    header.push_back(b);
    pn = (pn << 8) | b;
  }
  std::vector<uint8_t> nonce = iv;
  // The packet number is XORed into the nonce right-aligned: number 2 changes the last byte alone.
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  std::vector<uint8_t> plain;
  // Bounded by length, so other packets that follow in the same datagram stay out of the
  // decryption.
  auto sealed = d.subspan(pnOffset + pnLen, length - pnLen);
  if (!aesGcmOpen(key, nonce, header, sealed, plain)) return no;
  Result r = clientHello(cryptoStream(plain));
  // A ClientHello spread over several Initials is not followed further.
  if (r.outcome == Outcome::needMore) r.outcome = Outcome::notThis;
  return r;
}

}  // namespace tessaline::proxy::sniff
