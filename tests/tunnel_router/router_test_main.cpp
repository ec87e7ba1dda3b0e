// The router's own process for the crash test, then GoogleTest: a process
// that forks after starting threads may not start more (TSan refuses it), so
// the test starts this binary afresh with a child mode on its command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "client/wintun/embedded_wintun.h"
#include "platform/win/winsock2.h"
#include "tests/tunnel_router/router_child.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/engine_tun_windows.h"

namespace {

using namespace tessaline;

// -router-child <run folder> <config file> <log folder>: brings the router up
// behind the AmneziaWG core, prints "luid <n>" (or "error <why>") and waits
// to be killed.
int routerChild(char** argv) {
  const std::string run = argv[2], logFolder = argv[4];
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = workerConfigFromJson(nlohmann::json::parse(text.str(), nullptr, false));
  auto report = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (!cfg.ok()) {
    report("error config: " + cfg.error().message());
    return 1;
  }
  setDiagnosticLogHooks(
      {.folder = [logFolder]() -> base::Result<std::string> { return logFolder; }});
  win::WSADATA d{};
  if (win::WSAStartup(0x0202, &d) != 0) {
    report("error WSAStartup");
    return 1;
  }
  if (auto err = wintun::configureEmbeddedWintun()) {
    report("error wintun: " + err.message());
    return 1;
  }
  registerEngineTunOpener();
  installDNSRoutingJournal(run);
  auto h = bringUpApplicationAWGCore(run, nullptr, {"exclude_domains", {}, {}, {}}, *cfg);
  if (!h.ok()) {
    report("error " + h.error().message());
    return 1;
  }
  report("luid " + std::to_string((*h)->luid.value()));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == routertest::kRouterChildMode) return routerChild(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
