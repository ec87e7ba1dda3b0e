/*
 * Builds the account service that the tests of a process share, and hands out names that keep
 * their accounts apart. The service starts first, since its gateway is what the endpoint variable
 * publishes and its CA file is what the simulated host then installs. If the start, the stranger's
 * CA or the installation fails, the process aborts. The object is never deleted, so references to
 * it hold until the process ends.
 */
#include "service_fixture.h"

#include <cstdlib>

#include "platform/winsim/sim_cert_store.h"
#include "process_dir.h"

namespace tessaline::uitest {

namespace fs = std::filesystem;

accountServiceOfProcess& accountServiceOfProcess::get() {
  static accountServiceOfProcess* of = [] {
    auto* s = new accountServiceOfProcess();
    const fs::path dir = processDir() / "ca";
    fs::create_directories(dir);
    s->caFile_ = (dir / "ca.pem").string();
    s->strangerCAFile_ = (dir / "stranger.pem").string();
    testbed::accountService::options opts;
    opts.caFile = s->caFile_;
    auto started = testbed::accountService::start(opts);
    if (!started.ok()) {
      ADD_FAILURE() << "account service: " << started.error().message();
      std::abort();
    }
    s->service_ = std::move(*started);
    s->certs_ = nullptr;
    s->gateway_ = s->service_->gateway();
    auto stranger = testbed::makeTestCertificates("Stranger CA", {"localhost"}, {"127.0.0.1"});
    if (!stranger.ok() || (*stranger)->writeCAFile(s->strangerCAFile_)) std::abort();
    ::setenv("TESSALINE_SERVICE_ENDPOINT", s->gateway_.c_str(), 1);
    if (base::Error err = winsim::sim::installRootCertificates(s->caFile_)) {
      ADD_FAILURE() << err.message();
      std::abort();
    }
    return s;
  }();
  return *of;
}

std::string accountServiceOfProcess::uniqueName(const std::string& stem) {
  // With process id 4711 the first call for "demo" gives demo-4711-1.
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_++);
}

}  // namespace tessaline::uitest
