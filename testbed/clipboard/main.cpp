// Another program at the simulated host's clipboard:
//
//   tsl-clipboard bitmap WIDTH HEIGHT ALPHA   a gradient bitmap, every alpha byte ALPHA
//   tsl-clipboard files PATH...               copied files only
//   tsl-clipboard empty                       nothing
//   tsl-clipboard hold                        opens it, prints "held", and keeps it
//                                             open until stdin closes
//
// The host is the one TESSALINE_WINSIM_DIR names.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win/winuser_clipboard.h"
#include "platform/winsim/sim_clipboard.h"

namespace {

std::vector<uint8_t> gradient(int width, int height, int alpha) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = 0x80;
      p[3] = static_cast<uint8_t>(alpha);
    }
  }
  return px;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tsl-clipboard: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("usage: bitmap W H ALPHA | files PATH... | empty | hold");
  base::Error err;
  if (args[0] == "bitmap" && args.size() == 4) {
    int w = std::stoi(args[1]), h = std::stoi(args[2]), a = std::stoi(args[3]);
    err = winsim::sim::putClipboardBitmap(w, h, gradient(w, h, a));
  } else if (args[0] == "files" && args.size() >= 2) {
    err = winsim::sim::putClipboardFiles({args.begin() + 1, args.end()});
  } else if (args[0] == "empty") {
    err = winsim::sim::emptyClipboardContent();
  } else if (args[0] == "hold") {
    if (!win::OpenClipboard(nullptr)) return fail("the clipboard is held by someone else");
    std::printf("held\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    win::CloseClipboard();
    return 0;
  } else {
    return fail("unknown command " + args[0]);
  }
  if (err) return fail(err.message());
  return 0;
}
