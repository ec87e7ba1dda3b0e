// The worker's roles, as the launch starts the running executable, then
// GoogleTest.
#include <gtest/gtest.h>

#include <cstring>

#include "vpn/client/cmd/tessaline/process_entry.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
