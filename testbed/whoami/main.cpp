// tsl-whoami: serves who-am-i in a namespace until stdin closes or Ctrl-C.
//
//   tsl-whoami [--netns NAME] [--tcp-port N] [--udp-port N]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/whoami/whoami_service.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int usage() {
  std::fprintf(stderr, "usage: tsl-whoami [--netns NAME] [--tcp-port N] [--udp-port N]\n");
  return 2;
}

bool parsePort(const char* text, uint16_t& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline::testbed;
  std::string netns;
  WhoamiPorts ports;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--netns" && hasValue) {
      netns = argv[++i];
    } else if (a == "--tcp-port" && hasValue) {
      if (!parsePort(argv[++i], ports.tcp)) return usage();
    } else if (a == "--udp-port" && hasValue) {
      if (!parsePort(argv[++i], ports.udp)) return usage();
    } else {
      return usage();
    }
  }
  auto service = WhoamiService::start(netns, ports);
  if (!service) {
    std::fprintf(stderr, "tsl-whoami: %s\n", service.error().message().c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("who-am-i tcp=%d udp=%d\n", (*service)->ports().tcp, (*service)->ports().udp);
  std::fflush(stdout);
  char buf[256];
  while (!stopRequested && ::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
