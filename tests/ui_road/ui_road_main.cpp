// The window harness, with the testbed account service of the process
// started before the first test and every lookup of the external address
// kept on this machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "process_dir.h"
#include "service_fixture.h"
#include "tests/uitest/uitest.h"

namespace {

class accountServiceEnvironment : public ::testing::Environment {
 public:
  // Before anything asks for the service endpoint, which is read once.
  void SetUp() override { tessaline::uitest::accountServiceOfProcess::get(); }
  // Its server's threads end before the process's exit handlers free the
  // TLS library's locks under them.
  void TearDown() override { tessaline::uitest::accountServiceOfProcess::get().service().stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  // Nothing answers there: the provider and internet checks fail at once.
  ::setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
  ::testing::AddGlobalTestEnvironment(new accountServiceEnvironment);
  int rc = tessaline::uitest::run(argc, argv, {});
  tessaline::uitest::removeTestFolder(tessaline::uitest::processDir());
  return rc;
}
