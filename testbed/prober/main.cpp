// tsl-prober: probes in rounds and prints its report after each round, until
// stdin closes, Ctrl-C or SIGTERM, or after --rounds rounds (stdin then not
// watched). Run it in the client namespace.
//
//   tsl-prober [--name NAME] [--whoami4 ADDR] [--whoami6 ADDR] [--teredo-target ADDR]
//              [--tcp-port N] [--udp-port N] [--limit-ms N] [--interval-ms N] [--rounds N]
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/prober/prober.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tsl-prober [--name NAME] [--whoami4 ADDR] [--whoami6 ADDR] "
               "[--teredo-target ADDR] [--tcp-port N] [--udp-port N] [--limit-ms N] "
               "[--interval-ms N] [--rounds N]\n");
  return 2;
}

bool parseNumber(const char* text, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && out >= 0 && out <= max;
}

// True once stdin has closed, waiting for it at most waitMs.
bool stdinClosed(int waitMs) {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char buf[256];
  return ::read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline::testbed;
  ProberOptions o;
  long rounds = 0, interval = 100, value = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--name") {
      o.lookupName = v;
    } else if (a == "--whoami4") {
      o.whoami4 = v;
    } else if (a == "--whoami6") {
      o.whoami6 = v;
    } else if (a == "--teredo-target") {
      o.teredoTarget = v;
    } else if ((a == "--tcp-port" || a == "--udp-port") && parseNumber(v, 65535, value)) {
      (a == "--tcp-port" ? o.tcpPort : o.udpPort) = static_cast<uint16_t>(value);
    } else if (a == "--limit-ms" && parseNumber(v, 60000, value) && value > 0) {
      o.attemptLimit = std::chrono::milliseconds(value);
    } else if (a == "--interval-ms" && parseNumber(v, 60000, interval)) {
    } else if (a == "--rounds" && parseNumber(v, 1000000, rounds)) {
    } else {
      return usage();
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  bool watchStdin = rounds == 0;
  auto stopping = [&] { return stopRequested || (watchStdin && stdinClosed(0)); };
  ProberReport report;
  while (!stopping()) {
    uint64_t before = report.rounds;
    runProberRound(o, report, stopping);
    // A round cut short by the stop is reported too, under the last round's number.
    std::fputs(formatProberReport(report).c_str(), stdout);
    std::fflush(stdout);
    if (report.rounds == before) break;
    if (rounds > 0 && report.rounds >= static_cast<uint64_t>(rounds)) break;
    if (watchStdin ? stdinClosed(static_cast<int>(interval)) : false) break;
    if (!watchStdin && interval > 0) ::poll(nullptr, 0, static_cast<int>(interval));
  }
  return 0;
}
