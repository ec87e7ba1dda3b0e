// Longest-prefix table from inner addresses to peers, for IPv4 and IPv6.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/ip_address.h"

namespace wg {

template <class V>
class AllowedIps {
 public:
  // Host bits past the prefix length play no part; an invalid prefix is ignored.
  void insert(const base::ipPrefix& p, V value) {
    if (!p.isValid()) return;
    Node* n = p.addr().is4() ? &v4_ : &v6_;
    const auto& addr = p.addr().bytes();
    for (int b = 0; b < p.bits(); b++) {
      int bit = (addr[b / 8] >> (7 - b % 8)) & 1;
      if (!n->child[bit]) n->child[bit] = std::make_unique<Node>();
      n = n->child[bit].get();
    }
    n->value = value;
    n->has = true;
  }
  // Longest match of a 4- or 16-byte address.
  V lookup(int family, const uint8_t* addr) const {
    const Node* n = family == 4 ? &v4_ : &v6_;
    V best{};
    int maxBits = family == 4 ? 32 : 128;
    for (int b = 0;; b++) {
      if (n->has) best = n->value;
      if (b == maxBits) break;
      int bit = (addr[b / 8] >> (7 - b % 8)) & 1;
      n = n->child[bit].get();
      if (!n) break;
    }
    return best;
  }
  void removeValue(const V& value) {
    prune(&v4_, value);
    prune(&v6_, value);
  }
  // Visits the prefixes of value in address order.
  void forEach(const V& value, const std::function<void(const base::ipPrefix&)>& fn) const {
    std::array<uint8_t, 16> addr{};
    walk(&v4_, false, addr, 0, value, fn);
    walk(&v6_, true, addr, 0, value, fn);
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    V value{};
    bool has = false;
  };
  static bool prune(Node* n, const V& value) {
    if (n->has && n->value == value) {
      n->has = false;
      n->value = V{};
    }
    for (auto& c : n->child)
      if (c && prune(c.get(), value)) c.reset();
    return !n->has && !n->child[0] && !n->child[1];
  }
  // addr holds the path so far, every bit past depth clear.
  static void walk(const Node* n, bool v6, std::array<uint8_t, 16>& addr, int depth, const V& value,
                   const std::function<void(const base::ipPrefix&)>& fn) {
    if (n->has && n->value == value) {
      auto a = v6 ? base::ipAddress::v6(addr)
                  : base::ipAddress::v4(std::array<uint8_t, 4>{addr[0], addr[1], addr[2], addr[3]});
      fn(base::ipPrefix(a, depth));
    }
    for (int bit = 0; bit < 2; bit++) {
      if (!n->child[bit]) continue;
      if (bit) addr[depth / 8] |= uint8_t(0x80 >> (depth % 8));
      walk(n->child[bit].get(), v6, addr, depth + 1, value, fn);
      if (bit) addr[depth / 8] &= uint8_t(~(0x80 >> (depth % 8)));
    }
  }
  Node v4_, v6_;
};

}  // namespace wg
