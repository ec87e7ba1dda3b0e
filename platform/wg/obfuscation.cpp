#include "platform/wg/obfuscation.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "platform/wg/crypto.h"
#include "platform/wg/noise.h"

namespace wg {
namespace {

base::Result<uint32_t> parseU32(std::string_view t) {
  uint64_t v = 0;
  if (t.empty() || t.size() > 10) return base::newError("not a number");
  for (char c : t) {
    if (c < '0' || c > '9') return base::newError("not a number");
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return base::newError("number out of range");
  return uint32_t(v);
}

struct Xoshiro {
  uint64_t s[4];
  Xoshiro() { randomBytes(MutBytes(reinterpret_cast<uint8_t*>(s), sizeof s)); }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
};

const size_t kBaseSize[4] = {kInitiationSize, kResponseSize, kCookieSize, kTransportMinSize};

}  // namespace

void fillPadding(uint8_t* p, size_t n) {
  thread_local Xoshiro rng;
  while (n >= 8) {
    uint64_t v = rng.next();
    std::memcpy(p, &v, 8);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t v = rng.next();
    std::memcpy(p, &v, n);
  }
}

uint32_t HeaderRange::draw() const {
  return lo == hi ? lo : randomRange(lo, hi);
}

base::Result<HeaderRange> parseHeaderRange(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto v = parseU32(text);
    if (!v.ok())
      return base::errorf("invalid message type value %q: %w", std::string(text), v.error());
    return HeaderRange{*v, *v};
  }
  auto lo = parseU32(text.substr(0, dash)), hi = parseU32(text.substr(dash + 1));
  if (!lo.ok() || !hi.ok() || *lo > *hi)
    return base::errorf("invalid message type range %q", std::string(text));
  return HeaderRange{*lo, *hi};
}

size_t Signature::size() const {
  size_t n = 0;
  for (auto& p : parts) {
    switch (p.kind) {
      case SignaturePart::Kind::bytes:
        n += p.bytes.size();
        break;
      case SignaturePart::Kind::timestamp:
      case SignaturePart::Kind::counter:
        n += 4;
        break;
      default:
        n += p.count;
    }
  }
  return n;
}

void Signature::render(std::vector<uint8_t>& out, uint32_t counter) const {
  out.clear();
  for (auto& p : parts) {
    size_t at = out.size();
    switch (p.kind) {
      case SignaturePart::Kind::bytes:
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        break;
      case SignaturePart::Kind::random:
        out.resize(at + p.count);
        randomBytes(MutBytes(out.data() + at, p.count));
        break;
      case SignaturePart::Kind::letters:
      case SignaturePart::Kind::digits: {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        bool isLetters = p.kind == SignaturePart::Kind::letters;
        for (uint32_t k = 0; k < p.count; k++)
          out.push_back(isLetters ? uint8_t(letters[randomRange(0, 51)])
                                  : uint8_t('0' + randomRange(0, 9)));
        break;
      }
      case SignaturePart::Kind::timestamp:
      case SignaturePart::Kind::counter: {
        uint32_t v = counter;
        if (p.kind == SignaturePart::Kind::timestamp)
          v = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
        for (int k = 3; k >= 0; k--) out.push_back(uint8_t(v >> (8 * k)));
        break;
      }
    }
  }
}

base::Result<Signature> parseSignature(std::string_view text) {
  Signature sig;
  size_t pos = 0;
  auto bad = [&](std::string_view why) {
    return base::errorf("invalid signature %q: %s", std::string(text), std::string(why));
  };
  while (pos < text.size()) {
    if (text[pos] != '<') return bad("expected '<'");
    size_t end = text.find('>', pos);
    if (end == std::string_view::npos) return bad("unterminated tag");
    std::string_view tag = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    size_t sp = tag.find(' ');
    std::string_view name = tag.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : tag.substr(sp + 1);
    SignaturePart part;
    if (name == "b") {
      if (arg.size() < 4 || arg.substr(0, 2) != "0x" || arg.size() % 2 != 0)
        return bad("<b> needs 0x and an even number of hexadecimal digits");
      for (size_t k = 2; k < arg.size(); k += 2) {
        uint8_t v = 0;
        auto [p, ec] = std::from_chars(arg.data() + k, arg.data() + k + 2, v, 16);
        if (ec != std::errc() || p != arg.data() + k + 2) return bad("bad hexadecimal digit");
        part.bytes.push_back(v);
      }
      part.kind = SignaturePart::Kind::bytes;
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = parseU32(arg);
      if (!n.ok() || *n == 0 || *n > kMaxSignatureSize) return bad("length must be 1 to 8192");
      part.count = *n;
      part.kind = name == "r"    ? SignaturePart::Kind::random
                  : name == "rc" ? SignaturePart::Kind::letters
                                 : SignaturePart::Kind::digits;
    } else if (name == "t" || name == "c") {
      if (sp != std::string_view::npos) return bad("<t> and <c> take no argument");
      part.kind = name == "t" ? SignaturePart::Kind::timestamp : SignaturePart::Kind::counter;
    } else {
      return bad("unknown tag");
    }
    sig.parts.push_back(std::move(part));
    if (sig.size() > kMaxSignatureSize) return bad("longer than 8192 bytes");
  }
  return sig;
}

bool Obfuscation::plain() const {
  if (jc || s[0] || s[1] || s[2] || s[3]) return false;
  for (int k = 0; k < 4; k++)
    if (h[k].lo != uint32_t(k + 1) || h[k].hi != uint32_t(k + 1)) return false;
  for (auto& sig : i)
    if (!sig.empty()) return false;
  return true;
}

base::Error Obfuscation::validate() const {
  if (jc > kMaxJunkCount) return base::errorf("jc=%d is more than %d", jc, kMaxJunkCount);
  if (jc > 0 && (jmin > jmax || jmax > kMaxDatagram))
    return base::errorf("junk sizes jmin=%d jmax=%d are not a range within %d bytes", jmin, jmax,
                        kMaxDatagram);
  for (int k = 0; k < 4; k++)
    if (s[k] + kBaseSize[k] > kMaxDatagram)
      return base::errorf("s%d=%d makes the message longer than a datagram", k + 1, s[k]);
  for (int a = 0; a < 4; a++)
    for (int b = a + 1; b < 4; b++)
      if (h[a].overlaps(h[b])) return base::errorf("h%d and h%d overlap", a + 1, b + 1);
  return base::Error();
}

int Obfuscation::classify(const uint8_t* data, size_t len, size_t& offset) const {
  for (int k = 0; k < 3; k++) {
    if (len == s[k] + kBaseSize[k] && h[k].contains(getU32(data + s[k]))) {
      offset = s[k];
      return k;
    }
  }
  if (len >= s[3] + kTransportMinSize && h[3].contains(getU32(data + s[3]))) {
    offset = s[3];
    return kTransport;
  }
  return -1;
}

}  // namespace wg
