// The testbed account service for the local run: serves the client's
// account calls on a loopback port until interrupted.
//
//   tsl-account-service --port 8443 --ca-file /tmp/ca.pem --accounts accounts.json
//
// accounts.json: a list of {"name", "password", "email", "servers": [...]}.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/winsim/sim_cert_store.h"
#include "testbed/account-service/account_service.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
  testbed::accountService::options opts;
  opts.port = 8443;
  std::string accountsFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") {
      opts.port = std::stoi(value);
    } else if (flag == "--host") {
      opts.host = value;
    } else if (flag == "--ca-file") {
      opts.caFile = value;
    } else if (flag == "--accounts") {
      accountsFile = value;
    } else if (flag == "--dns-name") {
      opts.dnsNames.push_back(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  auto svc = testbed::accountService::start(opts);
  if (!svc.ok()) {
    std::fprintf(stderr, "tsl-account-service: %s\n", svc.error().message().c_str());
    return 1;
  }
  // The simulated host trusts the service's CA as a system root.
  if (!opts.caFile.empty() && std::getenv("TESSALINE_WINSIM_DIR") != nullptr) {
    if (base::Error err = winsim::sim::installRootCertificates(opts.caFile)) {
      std::fprintf(stderr, "tsl-account-service: %s\n", err.message().c_str());
      return 1;
    }
  }
  if (!accountsFile.empty()) {
    try {
      std::ifstream in(accountsFile);
      auto list = nlohmann::json::parse(in);
      for (const auto& a : list) {
        testbed::accountFixture f;
        f.name = a.value("name", "");
        f.password = a.value("password", "");
        f.email = a.value("email", "");
        for (const auto& s : a.value("servers", nlohmann::json::array())) {
          auto server = tessaline::serverConfigFromJson(s);
          if (server.ok()) f.servers.push_back(*server);
        }
        (*svc)->addAccount(f);
      }
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "tsl-account-service: accounts file: %s\n", e.what());
      return 1;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("listening on %s; pin %s\n", (*svc)->gateway().c_str(), (*svc)->leafPin().c_str());
  std::fflush(stdout);
  while (!stopRequested) pause();
  (*svc)->stop();
  return 0;
}
