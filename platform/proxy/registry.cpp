/*
 * Keeps outbound types by name in one map behind a mutex, created with three built-in entries on
 * first use and extended by later registrations.
 */
#include <map>
#include <mutex>

#include "platform/proxy/outbound.h"

namespace tessaline::proxy {

OutboundType freedomOutboundType();
OutboundType socksOutboundType();
OutboundType dnsOutboundType();

namespace {

struct OutboundTypes {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, OutboundType, std::less<>> types;
  OutboundTypes() {
    types.emplace("freedom", freedomOutboundType());
    types.emplace("socks", socksOutboundType());
    types.emplace("dns", dnsOutboundType());
  }
};

OutboundTypes& outboundTypes() {
  static OutboundTypes r;
  return r;
}

}  // namespace

bool registerOutboundType(std::string name, OutboundType type) {
  OutboundTypes& r = outboundTypes();
  std::lock_guard lock(r.mu);
  // A name already present keeps its first type and the call returns false, so pointers handed out
  // earlier never see their entry replaced.
  return r.types.emplace(std::move(name), std::move(type)).second;
}

const OutboundType* findOutboundType(std::string_view name) {
  OutboundTypes& r = outboundTypes();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(name);
  // Entries are never removed, so the pointer stays valid.
  return it == r.types.end() ? nullptr : &it->second;
}

}  // namespace tessaline::proxy
