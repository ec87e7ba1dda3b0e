#include "vpn/core/pkg/udpbuf/udpbuf.h"

#include <vector>

namespace tessaline::udpbuf {
namespace {

base::Error setBuffer(win::SOCKET s, win::INT option, std::string_view what) {
  int size = bufferBytes;
  if (win::setsockopt(s, win::SOL_SOCKET, option, reinterpret_cast<const char*>(&size),
                      sizeof size) == 0)
    return {};
  return base::wrap(what, base::winError(uint32_t(win::WSAGetLastError())));
}

}  // namespace

base::Error configure(win::SOCKET s) {
  if (s == win::INVALID_SOCKET) return base::newError("udpbuf: nil UDP connection");
  std::vector<base::Error> failed;
  if (base::Error e = setBuffer(s, win::SO_RCVBUF, "set receive buffer")) failed.push_back(e);
  if (base::Error e = setBuffer(s, win::SO_SNDBUF, "set send buffer")) failed.push_back(e);
  if (failed.empty()) return {};
  if (failed.size() == 1) return failed[0];
  return base::join(failed);
}

}  // namespace tessaline::udpbuf
