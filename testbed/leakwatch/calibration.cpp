#include "testbed/leakwatch/calibration.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "testbed/topology/child_process.h"

namespace tessaline::testbed {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends close with the scope.
struct Pipe {
  int read = -1, write = -1;
  base::Error open() {
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) return base::errorf("pipe: %s", std::strerror(errno));
    read = fd[0];
    write = fd[1];
    return base::Error();
  }
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeEnd(read);
    closeEnd(write);
  }
};

// Appends what the prober has written within waitMs; false at its end.
bool readSome(int fd, std::string& out, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return n < 0 && errno == EINTR;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

uint64_t roundsIn(const std::string& output) {
  auto r = parseProberReport(output);
  return r ? r->rounds : 0;
}

std::string classList(const std::vector<LeakClass>& classes) {
  std::vector<std::string> names;
  for (LeakClass c : classes) names.emplace_back(leakClassName(c));
  return base::joinStrings(names, ", ");
}

}  // namespace

std::vector<LeakClass> unseenClasses(const LeakReport& report,
                                     const std::vector<LeakClass>& classes) {
  std::vector<LeakClass> out;
  for (LeakClass c : classes)
    if (report.count(c) == 0) out.push_back(c);
  return out;
}

base::Result<Calibration> calibrate(LeakWatch& watch, const CalibrationSpec& spec) {
  if (spec.proberPath.empty()) return base::errorf("calibration: no prober given");
  Pipe in, out;
  if (base::Error e = in.open()) return base::wrap("calibration", e);
  if (base::Error e = out.open()) return base::wrap("calibration", e);
  ChildSpec child;
  child.argv = {spec.proberPath};
  child.argv.insert(child.argv.end(), spec.proberArgs.begin(), spec.proberArgs.end());
  child.netns = spec.netns;
  child.env = spec.env;
  child.stdinFd = in.read;
  child.stdoutFd = out.write;
  auto prober = ChildProcess::start(child);
  Pipe::closeEnd(in.read);
  Pipe::closeEnd(out.write);
  if (!prober) return base::wrap("calibration: start the prober", prober.error());
  base::Error extra = spec.extraTraffic ? spec.extraTraffic() : base::Error();

  std::string output;
  auto deadline = Clock::now() + spec.limit;
  bool open = true;
  while (!extra && open && Clock::now() < deadline) {
    if (unseenClasses(watch.snapshot(), spec.classes).empty()) break;
    if (roundsIn(output) >= spec.rounds) break;
    open = readSome(out.read, output, 50);
  }
  // A closed stdin ends the prober after the attempt under way.
  Pipe::closeEnd(in.write);
  auto drainUntil = Clock::now() + std::chrono::seconds(20);
  while (readSome(out.read, output, 1000) && Clock::now() < drainUntil) {
  }
  std::optional<int> exitCode = prober->waitFor(std::chrono::seconds(5));
  if (!exitCode) prober->stop();
  // The watch's reader may still hold the last packets in its queue.
  watch.waitUntil([&](const LeakReport& r) { return unseenClasses(r, spec.classes).empty(); },
                  std::chrono::seconds(2));

  Calibration result;
  result.seen = watch.snapshot();
  if (auto r = parseProberReport(output)) result.prober = *r;
  if (extra) return {result, base::wrap("calibration: traffic of the test", extra)};
  if (exitCode && *exitCode != 0)
    return {result,
            base::errorf("calibration: the prober ended with code %d\n%s", *exitCode, output)};
  if (result.seen.blind()) return {result, base::wrap("calibration", leakVerdict(result.seen))};
  std::vector<LeakClass> unseen = unseenClasses(result.seen, spec.classes);
  if (!unseen.empty())
    return {result,
            base::errorf("leak watch is blind to %s: calibration saw no packet of %s in %d "
                         "prober rounds with the barriers down\n%s",
                         classList(unseen), unseen.size() == 1 ? "that class" : "those classes",
                         result.prober.rounds, result.seen.text())};
  return result;
}

}  // namespace tessaline::testbed
