// The window harness; the same binary is the worker the client starts
// elevated, in its own process.
#include <cstring>
#include <filesystem>

#include "tests/ui_road/process_dir.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/process_entry.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  int rc = tessaline::uitest::run(argc, argv, {});
  tessaline::uitest::removeTestFolder(tessaline::uitest::processDir());
  return rc;
}
