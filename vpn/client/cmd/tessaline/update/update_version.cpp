#include "vpn/client/cmd/tessaline/update/update_version.h"

#include <charconv>
#include <optional>

#include "base/strings.h"
#include "tessaline/build_config.h"

namespace tessaline {
namespace {

// A signed decimal that fits 64 bits, read whole; leading zeros and one sign
// are accepted.
std::optional<int64_t> readNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.emplace_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::string clientVersion() {
  return build::kClientVersion;
}

std::string releaseChannel() {
  return build::kReleaseChannel;
}

std::string updatePlatformFor(std::string_view channel) {
  return base::equalFoldASCII(base::trimSpace(channel), "beta") ? "windows-beta" : "windows";
}

std::string updatePlatform() {
  return updatePlatformFor(releaseChannel());
}

semanticVersion parseSemanticVersion(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::string_view core = s, pre;
  bool hasPre = false;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    hasPre = true;
  }
  std::vector<std::string> parts = splitDots(core);
  if (parts.size() != 3) return {};
  semanticVersion v;
  int64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = readNumber(parts[i]);
    if (!n || *n < 0) return {};
    *fields[i] = *n;
  }
  if (hasPre && !pre.empty()) v.prerelease = splitDots(pre);
  v.valid = true;
  return v;
}

int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    auto na = readNumber(a[i]), nb = readNumber(b[i]);
    if (na && nb) return *na < *nb ? -1 : 1;
    if (na) return -1;
    if (nb) return 1;
    return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool versionLess(std::string_view a, std::string_view b) {
  semanticVersion va = parseSemanticVersion(a), vb = parseSemanticVersion(b);
  if (!va.valid || !vb.valid) return false;
  if (va.major != vb.major) return va.major < vb.major;
  if (va.minor != vb.minor) return va.minor < vb.minor;
  if (va.patch != vb.patch) return va.patch < vb.patch;
  return comparePrerelease(va.prerelease, vb.prerelease) < 0;
}

}  // namespace tessaline
