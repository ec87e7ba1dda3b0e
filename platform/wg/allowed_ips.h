// Longest-prefix table from inner addresses to peers, for IPv4 and IPv6.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wg {

struct Prefix {
  int family = 4;  // 4 or 6
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  std::string String() const;
};
base::Result<Prefix> parsePrefix(std::string_view text);

template <class V>
class AllowedIps {
 public:
  void insert(const Prefix& p, V value) {
    Node* n = root(p.family);
    for (int b = 0; b < p.bits; b++) {
      int bit = (p.addr[b / 8] >> (7 - b % 8)) & 1;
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
  void forEach(const V& value, const std::function<void(const Prefix&)>& fn) const {
    Prefix p;
    p.family = 4;
    walk(&v4_, p, 0, value, fn);
    p = Prefix();
    p.family = 6;
    walk(&v6_, p, 0, value, fn);
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    V value{};
    bool has = false;
  };
  Node* root(int family) { return family == 4 ? &v4_ : &v6_; }
  static bool prune(Node* n, const V& value) {
    if (n->has && n->value == value) {
      n->has = false;
      n->value = V{};
    }
    for (auto& c : n->child)
      if (c && prune(c.get(), value)) c.reset();
    return !n->has && !n->child[0] && !n->child[1];
  }
  static void walk(const Node* n, Prefix& p, int depth, const V& value,
                   const std::function<void(const Prefix&)>& fn) {
    if (n->has && n->value == value) {
      Prefix q = p;
      q.bits = depth;
      fn(q);
    }
    for (int bit = 0; bit < 2; bit++) {
      if (!n->child[bit]) continue;
      if (bit) p.addr[depth / 8] |= uint8_t(0x80 >> (depth % 8));
      walk(n->child[bit].get(), p, depth + 1, value, fn);
      if (bit) p.addr[depth / 8] &= uint8_t(~(0x80 >> (depth % 8)));
    }
  }
  Node v4_, v6_;
};

}  // namespace wg
