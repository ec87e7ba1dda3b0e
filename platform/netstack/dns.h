// A DNS client (RFC 1035) that queries the given servers through a dialler.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dns_message.h"
#include "platform/netstack/conn.h"

namespace netstack::dns {

constexpr uint16_t kTypeA = base::dns::kTypeA;
constexpr uint16_t kTypeAAAA = base::dns::kTypeAAAA;

const base::Error& errNoSuchHost();  // "no such host"

base::Result<std::vector<uint8_t>> buildQuery(uint16_t id, std::string_view name, uint16_t qtype);

struct Answer {
  int rcode = 0;
  bool truncated = false;
  std::vector<base::ipAddress> addrs;
};

// Checks that msg answers the query (id, name, type) and takes its addresses of that type.
base::Result<Answer> parseResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                                   uint16_t qtype);

// Addresses of host (A and/or AAAA as asked), trying each server in turn;
// a truncated answer is asked again over TCP.
base::Result<std::vector<base::ipAddress>> resolve(Dialer& dialer,
                                                   const std::vector<base::ipAddress>& servers,
                                                   const base::ContextPtr& ctx,
                                                   std::string_view host, bool want4, bool want6,
                                                   std::chrono::nanoseconds attemptTimeout);

}  // namespace netstack::dns
