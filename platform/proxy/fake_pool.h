// Fake addresses for names: each name gets an address of the pool; when the
// pool holds its limit of names, the least recently used name gives its
// address up.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ip_address.h"

namespace tessaline::proxy {

class FakePool {
 public:
  // size names at most; the pool must hold size addresses besides its first
  // and last.
  FakePool(const base::ipPrefix& pool, uint32_t size);

  base::ipAddress addressFor(const std::string& name);
  std::optional<std::string> nameFor(const base::ipAddress& ip);
  bool contains(const base::ipAddress& ip) const { return pool_.contains(ip); }

 private:
  struct Entry {
    std::string name;
    uint32_t address;
  };
  void touch(std::list<Entry>::iterator it);

  base::ipPrefix pool_;
  uint32_t base_;
  uint32_t size_;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> byName_;
  std::unordered_map<uint32_t, std::list<Entry>::iterator> byAddress_;
  uint32_t next_ = 0;
};

}  // namespace tessaline::proxy
