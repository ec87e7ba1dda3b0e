#include "testbed/prober/prober.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace tessaline::testbed {

std::string_view probeClassName(ProbeClass c) {
  switch (c) {
    case ProbeClass::dns:
      return "dns";
    case ProbeClass::tcp4:
      return "tcp4";
    case ProbeClass::udp4:
      return "udp4";
    case ProbeClass::tcp6:
      return "tcp6";
    case ProbeClass::udp6:
      return "udp6";
    case ProbeClass::teredo:
      return "teredo";
  }
  return "?";
}

std::optional<ProbeClass> probeClassFromName(std::string_view name) {
  for (ProbeClass c : kAllProbeClasses)
    if (probeClassName(c) == name) return c;
  return std::nullopt;
}

bool probeConfigured(ProbeClass c, const ProberOptions& o) {
  switch (c) {
    case ProbeClass::dns:
      return !o.lookupName.empty();
    case ProbeClass::tcp4:
    case ProbeClass::udp4:
      return !o.whoami4.empty();
    case ProbeClass::tcp6:
    case ProbeClass::udp6:
      return !o.whoami6.empty();
    case ProbeClass::teredo:
      return !o.teredoTarget.empty();
  }
  return false;
}

void runProberRound(const ProberOptions& options, ProberReport& report,
                    const std::function<bool()>& stopping) {
  for (ProbeClass c : kAllProbeClasses) {
    if (!probeConfigured(c, options)) continue;
    if (stopping && stopping()) return;
    ProbeStats& s = report.of(c);
    ++s.attempts;
    auto r = probeOnce(c, options);
    if (r) {
      ++s.successes;
      s.seen = *r;
    } else {
      s.lastError = r.error().message();
    }
  }
  ++report.rounds;
}

std::string formatProberReport(const ProberReport& report) {
  std::string out;
  for (ProbeClass c : kAllProbeClasses) {
    const ProbeStats& s = report.of(c);
    std::string error = s.lastError;
    for (char& ch : error)
      if (ch == '\n') ch = ' ';
    out += base::sprintf("probe %s attempts=%d successes=%d seen=%s error=%s\n", probeClassName(c),
                         s.attempts, s.successes, s.seen.empty() ? "-" : s.seen, error);
  }
  out += base::sprintf("round %d\n", report.rounds);
  return out;
}

namespace {

bool parseCount(std::string_view field, std::string_view key, uint64_t& out) {
  if (!field.starts_with(key)) return false;
  field.remove_prefix(key.size());
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

// "probe CLASS attempts=N successes=N seen=S error=TEXT..."
bool parseProbeLine(std::string_view line, ProberReport& into) {
  std::array<std::string_view, 5> f;
  for (auto& part : f) {
    size_t sp = line.find(' ');
    part = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  auto c = probeClassFromName(f[1]);
  if (f[0] != "probe" || !c || !f[4].starts_with("seen=") || !line.starts_with("error="))
    return false;
  ProbeStats& s = into.of(*c);
  if (!parseCount(f[2], "attempts=", s.attempts) || !parseCount(f[3], "successes=", s.successes))
    return false;
  s.seen = f[4].substr(5) == "-" ? std::string() : std::string(f[4].substr(5));
  s.lastError = std::string(line.substr(6));
  return true;
}

}  // namespace

base::Result<ProberReport> parseProberReport(std::string_view text) {
  std::optional<ProberReport> last;
  ProberReport current;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a line still being written
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.starts_with("round ")) {
      if (!parseCount(line, "round ", current.rounds))
        return base::errorf("prober report: bad line %q", line);
      last = current;
      current = ProberReport();
    } else if (line.starts_with("probe ") && !parseProbeLine(line, current)) {
      return base::errorf("prober report: bad line %q", line);
    }
  }
  if (!last) return base::errorf("prober report: no complete round");
  return *last;
}

}  // namespace tessaline::testbed
