#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"

namespace tessaline {
namespace {

bool isDomainSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == ' ';
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ---- The part of URL parsing that finds the host name, with the same
// acceptance as Go's net/url, so that an entry both sides see alike. ----

enum class escapeMode { host, zone, other };

// Characters a host may carry unescaped (the set Go's URL parser allows).
bool hostCharAllowed(unsigned char c) {
  if (isAlnum(c) || c >= 0x80) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> unescape(std::string_view s, escapeMode mode) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      bool pct25 = s.substr(i, 3) == "%25";
      // In a host only non-ASCII bytes may be escaped, and "%25" for a zone.
      if (mode == escapeMode::host && v < 0x80 && !pct25) return std::nullopt;
      if (mode == escapeMode::zone && !pct25 && v != ' ' &&
          !hostCharAllowed(static_cast<unsigned char>(v))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == escapeMode::host || mode == escapeMode::zone) &&
        !hostCharAllowed(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), escapeMode::host);
      auto b = unescape(host.substr(zone, close - zone), escapeMode::zone);
      auto c = unescape(host.substr(close), escapeMode::host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, escapeMode::host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host name of a URL (port and IPv6 brackets removed), or nullopt when
// the URL does not parse. An opaque or host-less URL gives an empty name.
std::optional<std::string> urlHostname(std::string_view raw) {
  std::string_view fragment;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view scheme, rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!(rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1)) {
    rest = rest.substr(0, rest.find('?'));
  } else {
    rest.remove_suffix(1);
  }
  std::string host;
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return std::string();  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto parsed = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!parsed) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::nullopt;
      size_t colon = userinfo.find(':');
      if (!unescape(userinfo.substr(0, colon), escapeMode::other)) return std::nullopt;
      if (colon != std::string_view::npos &&
          !unescape(userinfo.substr(colon + 1), escapeMode::other)) {
        return std::nullopt;
      }
    }
    host = std::move(*parsed);
  }
  if (!unescape(rest, escapeMode::other) || !unescape(fragment, escapeMode::other)) {
    return std::nullopt;
  }
  // Hostname(): drop a valid port, then the brackets.
  if (size_t colon = host.rfind(':');
      colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// A host name or bracketed address, a colon and a port: the host part.
std::optional<std::string_view> splitHostPort(std::string_view hp) {
  size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != last) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

// The extension as Windows path rules see it: from the last dot of the last
// element.
std::string_view windowsExt(std::string_view p) {
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == '\\' || p[i] == '/') break;
    if (p[i] == '.') return p.substr(i);
  }
  return {};
}

bool isExeExt(std::string_view ext) {
  return base::equalFoldASCII(ext, ".exe");
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> normalizeTrafficDomain(std::string_view entry) {
  std::string input(base::trimSpace(entry));
  if (input.empty()) return base::newError("пустой домен");

  std::string host;
  if (input.find("://") != std::string::npos) {
    auto parsed = urlHostname(input);
    if (!parsed || parsed->empty()) return base::errorf("некорректный домен %q", input);
    host = std::move(*parsed);
  } else {
    std::string_view part = std::string_view(input).substr(0, input.find('/'));
    host = std::string(splitHostPort(part).value_or(part));
  }

  if (host.starts_with("*.")) {
    return base::errorf(
        "маска %q не нужна — укажите %s без *. (поддомены включаются автоматически)", input,
        host.substr(2));
  }
  if (host.ends_with(".")) host.pop_back();
  host = lowerUnicode(host);

  if (host.empty() || host.size() > 253 || base::ipAddress::parse(host)) {
    return base::errorf("ожидалось имя домена, получено %q", input);
  }

  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return base::errorf("некорректный домен %q", input);
    }
    for (unsigned char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return base::errorf("некорректный домен %q — используйте ASCII/Punycode", input);
      }
    }
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return host;
}

base::Result<std::vector<std::string>> parseTrafficDomains(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDomainSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isDomainSeparator(text[i])) ++i;
    if (i == start) continue;
    auto domain = normalizeTrafficDomain(text.substr(start, i - start));
    if (!domain.ok()) return domain.error();
    if (seen.insert(*domain).second) out.push_back(std::move(*domain));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> normalizeTrafficApplications(
    const std::vector<std::string>& entries) {
  std::map<std::string, std::string> byKey;  // lower-case form -> first spelling
  for (const std::string& raw : entries) {
    std::string_view entry = trimQuotes(base::trimSpace(raw));
    if (entry.empty()) continue;
    if (!isExeExt(windowsExt(entry))) {
      return base::errorf("некорректный путь к программе %q — выберите файл .exe", raw);
    }
    std::string app;
    if (base::winpath::isAbs(entry)) {
      app = base::winpath::clean(entry);
    } else if (base::winpath::base(entry) != entry) {
      return base::errorf("некорректный путь к программе %q — укажите полный путь или имя .exe",
                          raw);
    } else {
      app = std::string(entry);
    }
    byKey.try_emplace(lowerUnicode(app), std::move(app));
  }
  std::vector<std::string> out;
  out.reserve(byKey.size());
  for (auto& [key, app] : byKey) out.push_back(std::move(app));
  return out;
}

std::vector<std::string> subtractTrafficRules(const std::vector<std::string>& base,
                                              const std::vector<std::string>& remove) {
  std::set<std::string> removed;
  for (const std::string& r : remove) removed.insert(lowerUnicode(base::trimSpace(r)));
  std::vector<std::string> kept;
  for (const std::string& b : base) {
    if (!removed.contains(lowerUnicode(base::trimSpace(b)))) kept.push_back(b);
  }
  return unionTrafficRules(kept);
}

}  // namespace tessaline
