// tsl-snapshot <netns> [hostdir [runfolder]]: prints the host snapshot, one
// fact a line, sorted, for diffing two moments by hand.
#include <cstdio>

#include "testbed/snapshot/snapshot.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: tsl-snapshot <netns> [hostdir [runfolder]]\n");
    return 2;
  }
  tessaline::testbed::snapshot::Source source{argv[1], argc > 2 ? argv[2] : "",
                                              argc > 3 ? argv[3] : ""};
  auto lines = tessaline::testbed::snapshot::take(source);
  if (!lines) {
    std::fprintf(stderr, "tsl-snapshot: %s\n", lines.error().message().c_str());
    return 1;
  }
  for (const auto& l : *lines) std::printf("%s\n", l.c_str());
  return 0;
}
