/*
 * Returns the index of the first routing rule whose conditions fit a query, so the order of the
 * rules decides between overlapping ones. An empty condition list accepts anything, and a rule
 * with none filled matches every query.
 */
#include "platform/proxy/router.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tessaline::proxy {
namespace {

// "C:\x" and "C:/x" are absolute, "C:x" is not; a double backslash covers network paths.
bool isAbsolute(std::string_view p) {
  return p.starts_with("/") || p.starts_with("\\\\") ||
         (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
          (p[2] == '\\' || p[2] == '/'));
}

// Windows paths compare with either separator.
std::string normalPath(std::string_view p) {
  std::string out = base::toLowerASCII(p);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

bool domainMatches(std::string_view name, std::string_view rule) {
  if (name.empty() || rule.empty()) return false;
  std::string n = base::toLowerASCII(name);
  if (n.ends_with('.')) n.pop_back();
  if (n == rule) return true;
  // The character before the suffix must be a dot. With the rule "example.com", "a.example.com"
  // has one at index 13 - 11 - 1 = 1 and matches, while "notexample.com" has 't' at index 2 and
  // does not. The rule is compared as given, so it must be in lower case already.
  return n.size() > rule.size() && n.ends_with(rule) && n[n.size() - rule.size() - 1] == '.';
}

bool processMatches(std::string_view imagePath, std::string_view rule) {
  if (imagePath.empty() || rule.empty()) return false;
  std::string path = normalPath(imagePath);
  std::string r = normalPath(rule);
  // An absolute rule names one program file; another is compared with the file name alone, so
  // "app.exe" matches in whatever folder.
  if (isAbsolute(rule)) return path == r;
  auto slash = path.find_last_of('\\');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == r;
}

std::optional<size_t> matchRule(const std::vector<RoutingRule>& rules, const RouteQuery& q) {
  // The outer optional tells whether the path was asked for, the inner whether it was found. The
  // lookup thus runs at most once, and only when a rule with processes has passed its other
  // conditions.
  std::optional<std::optional<std::string>> image;
  for (size_t i = 0; i < rules.size(); ++i) {
    const RoutingRule& r = rules[i];
    if (!r.inboundTags.empty() &&
        std::find(r.inboundTags.begin(), r.inboundTags.end(), q.inboundTag) == r.inboundTags.end())
      continue;
    if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const PortRange& p) {
          return q.port >= p.low && q.port <= p.high;
        }))
      continue;
    if (!r.domains.empty() && std::none_of(r.domains.begin(), r.domains.end(), [&](const auto& d) {
          return domainMatches(q.domain, d);
        }))
      continue;
    if (!r.processes.empty()) {
      if (!image) image = q.processPath ? q.processPath() : std::nullopt;
      if (!*image || std::none_of(r.processes.begin(), r.processes.end(),
                                  [&](const auto& p) { return processMatches(**image, p); }))
        continue;
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace tessaline::proxy
