// The program's worker and recovery roles when the client under test starts
// this binary elevated; otherwise the window suites' harness and the tests.
#include <cstring>

#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/process_entry.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  return tessaline::uitest::run(argc, argv, {});
}
