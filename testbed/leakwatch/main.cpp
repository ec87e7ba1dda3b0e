// tsl-leakwatch: watches a namespace's physical links for leaks until stdin
// closes or Ctrl-C, then prints the report. "ready" on stdout once every link
// is captured. Exit code 0: no leak; 1: leaks; 3: blind (dropped packets).
//
//   tsl-leakwatch [--netns NAME] [--link NAME]... [--allow ADDR[:PORT]]... [--queue-bytes N]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "testbed/leakwatch/leak_watch.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tsl-leakwatch [--netns NAME] [--link NAME]... [--allow ADDR[:PORT]]... "
               "[--queue-bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline::testbed;
  LeakWatchOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--netns") {
      options.netns = v;
    } else if (a == "--link") {
      options.interfaces.push_back(v);
    } else if (a == "--allow") {
      auto e = parseAllowedEndpoint(v);
      if (!e) {
        std::fprintf(stderr, "tsl-leakwatch: %s\n", e.error().message().c_str());
        return 2;
      }
      options.allowed.push_back(*e);
    } else if (a == "--queue-bytes") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n <= 0 || n > (1L << 30)) return usage();
      options.receiveBufferBytes = static_cast<int>(n);
    } else {
      return usage();
    }
  }
  auto watch = LeakWatch::start(options);
  if (!watch) {
    std::fprintf(stderr, "tsl-leakwatch: %s\n", watch.error().message().c_str());
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("ready links=%s\n", base::joinStrings((*watch)->interfaces(), ",").c_str());
  std::fflush(stdout);
  char buf[256];
  while (!stopRequested && ::read(0, buf, sizeof buf) > 0) {
  }
  LeakReport report = (*watch)->stop();
  std::printf("%s\n", report.text().c_str());
  if (report.blind()) return 3;
  return report.leaks() == 0 ? 0 : 1;
}
