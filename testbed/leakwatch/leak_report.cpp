#include "testbed/leakwatch/leak_report.h"

#include "base/format.h"

namespace tessaline::testbed {

uint64_t LeakReport::leaks() const {
  uint64_t n = 0;
  for (uint64_t c : counts) n += c;
  return n;
}

std::string LeakReport::text() const {
  std::string out = "leaks:";
  for (LeakClass c : kAllLeakClasses) out += base::sprintf(" %s=%d", leakClassName(c), count(c));
  out += "\npassed:";
  for (size_t k = 0; k < kPassedKinds; ++k)
    out += base::sprintf(" %s=%d", passedKindName(static_cast<PassedKind>(k)), passed[k]);
  for (const auto& [to, n] : sentTo) out += base::sprintf("\nsent to %s: %d", to, n);
  out += base::sprintf("\ncapture: captured=%d dropped=%d", captured, dropped);
  if (!captureError.empty()) out += " error=" + captureError;
  if (blind()) out += " BLIND";
  for (const auto& o : offenders) out += "\n  " + o;
  return out;
}

base::Error leakVerdict(const LeakReport& r) {
  if (r.blind())
    return base::errorf("leak watch is blind (dropped %d packets%s): the run proves nothing\n%s",
                        r.dropped, r.captureError.empty() ? "" : ", " + r.captureError, r.text());
  if (r.leaks() == 0) return base::Error();
  return base::errorf("leak watch saw %d leaking packets\n%s", r.leaks(), r.text());
}

}  // namespace tessaline::testbed
