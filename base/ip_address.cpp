#include "base/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/hex.h"

namespace base {

ipAddress ipAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return v4(std::array<uint8_t, 4>{a, b, c, d});
}

ipAddress ipAddress::v6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  ipAddress r = v6(bytes);
  if (!zone.empty()) r.zone_ = std::make_shared<const std::string>(std::move(zone));
  return r;
}

const std::string& ipAddress::noZone() {
  static const std::string none;
  return none;
}

std::strong_ordering ipAddress::compareZones(const zoneText& a, const zoneText& b) {
  return (a ? std::string_view(*a) : std::string_view()) <=>
         (b ? std::string_view(*b) : std::string_view());
}

std::optional<ipAddress> ipAddress::parse(std::string_view text) {
  // The C library stops at a NUL and would take what stands before it.
  if (text.empty() || text.size() > 100 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return v4(b);
  }
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return v6(b, std::move(zone));
}

bool ipAddress::is4In6() const {
  if (!is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

ipAddress ipAddress::unmap() const {
  if (!is4In6()) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

ipAddress ipAddress::withoutZone() const {
  ipAddress r = *this;
  r.zone_.reset();
  return r;
}

bool ipAddress::isUnspecified() const {
  if (!isValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

bool ipAddress::isLoopback() const {
  if (is4()) return bytes_[0] == 127;
  if (is6()) {
    for (int i = 0; i < 15; ++i)
      if (bytes_[i] != 0) return false;
    return bytes_[15] == 1;
  }
  return false;
}

bool ipAddress::isMulticast() const {
  if (is4()) return (bytes_[0] & 0xf0) == 0xe0;
  if (is6()) return bytes_[0] == 0xff;
  return false;
}

bool ipAddress::isLinkLocalUnicast() const {
  if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  if (is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

std::array<uint8_t, 4> ipAddress::as4() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

namespace {

// RFC 5952: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equals) as "::", and never a dotted tail
// (the C library writes one for any address under ::/96).
std::string compressedIPv6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 0xf;
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out += kHexDigitsLower[d];
    }
  }
  return out;
}

}  // namespace

std::string ipAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (is6()) {
    std::string out = is4In6() ? "::ffff:" + unmap().String() : compressedIPv6(bytes_);
    if (zone_) out += "%" + *zone_;
    return out;
  }
  return "invalid IP";
}

ipPrefix::ipPrefix(ipAddress addr, int bits) : addr_(std::move(addr)), bits_(bits) {
  if (!addr_.isValid() || bits < 0 || bits > addr_.bitLen()) {
    addr_ = ipAddress();
    bits_ = -1;
  }
}

std::optional<ipPrefix> ipPrefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ipAddress::parse(text.substr(0, slash));
  if (!addr || !addr->zone().empty()) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || p != bitsText.data() + bitsText.size()) return std::nullopt;
  if (bits < 0 || bits > addr->bitLen()) return std::nullopt;
  return ipPrefix(*addr, bits);
}

bool ipPrefix::isValid() const {
  return addr_.isValid() && bits_ >= 0 && bits_ <= addr_.bitLen();
}

ipPrefix ipPrefix::masked() const {
  if (!isValid()) return {};
  std::array<uint8_t, 16> b = addr_.bytes();
  int n = addr_.bitLen() / 8;
  for (int i = 0; i < n; ++i) {
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      b[i] = 0;
    } else {
      b[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  if (addr_.is4()) return ipPrefix(ipAddress::v4({b[0], b[1], b[2], b[3]}), bits_);
  return ipPrefix(ipAddress::v6(b), bits_);
}

bool ipPrefix::contains(const ipAddress& a) const {
  if (!isValid() || !a.isValid() || a.bitLen() != addr_.bitLen() || !a.zone().empty()) return false;
  ipPrefix mine = masked();
  ipPrefix theirs = ipPrefix(a, bits_).masked();
  return mine.addr_.bytes() == theirs.addr_.bytes();
}

std::string ipPrefix::String() const {
  if (!isValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

ipPrefix hostPrefix(const ipAddress& a) {
  if (!a.isValid()) return {};
  ipAddress plain = a.withoutZone();
  return ipPrefix(plain, plain.bitLen());
}

}  // namespace base
