/*
 * Hands out IPv4 addresses for names and maps them back. The entries sit in one list in order of
 * use, and two maps hold iterators into it, by name and by address, so all three change together
 * under mu_. Both lookups move the entry they hit to the front, which keeps a name in use from
 * losing its address.
 */
#include "platform/proxy/fake_pool.h"

#include "base/strings.h"

namespace tessaline::proxy {
namespace {

uint32_t toU32(const base::ipAddress& ip) {
  auto b = ip.as4();
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

base::ipAddress fromU32(uint32_t v) {
  return base::ipAddress::v4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
}

}  // namespace

FakePool::FakePool(const base::ipPrefix& pool, uint32_t size)
    : pool_(pool.masked()), base_(toU32(pool.masked().addr()) + 1), size_(size) {}

void FakePool::touch(std::list<Entry>::iterator it) {
  lru_.splice(lru_.begin(), lru_, it);
}

base::ipAddress FakePool::addressFor(const std::string& rawName) {
  std::string name = base::toLowerASCII(rawName);
  if (name.ends_with('.')) name.pop_back();
  std::lock_guard lock(mu_);
  if (auto it = byName_.find(name); it != byName_.end()) {
    touch(it->second);
    return fromU32(it->second->address);
  }
  uint32_t address;
  if (lru_.size() < size_) {
    address = base_ + next_++;
  } else {
    Entry& old = lru_.back();
    // With size_ 2, a third name takes the address of whichever earlier name was used longest ago.
    // pop_back comes last because old refers into the list.
    address = old.address;
    byName_.erase(old.name);
    byAddress_.erase(old.address);
    lru_.pop_back();
  }
  lru_.push_front({name, address});
  byName_[name] = lru_.begin();
  byAddress_[address] = lru_.begin();
  return fromU32(address);
}

std::optional<std::string> FakePool::nameFor(const base::ipAddress& ip) {
  if (!ip.is4() || !pool_.contains(ip)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(toU32(ip));
  if (it == byAddress_.end()) return std::nullopt;
  touch(it->second);
  return it->second->name;
}

}  // namespace tessaline::proxy
