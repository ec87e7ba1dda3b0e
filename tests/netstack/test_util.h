// Small helpers shared by the stack's suites.
#pragma once

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "platform/netstack/conn.h"

namespace netstack::testing {

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Reads until the end of the stream; the error, if the stream broke.
inline base::Error readAll(Conn& c, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
}

// Writes everything in pieces of varied size, then half-closes.
inline base::Error writeAllAndClose(Conn& c, const std::vector<uint8_t>& data) {
  size_t off = 0, step = 1;
  while (off < data.size()) {
    size_t n = std::min(data.size() - off, step);
    auto w = c.Write(std::span<const uint8_t>(data.data() + off, n));
    if (!w.ok()) return w.error();
    off += n;
    step = step * 3 % 70001 + 1;
  }
  return c.CloseWrite();
}

}  // namespace netstack::testing
