// The rcode and A records of a DNS answer to one question, for the engine's
// DNS tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/dns_message.h"
#include "base/ip_address.h"

namespace proxytest {

struct Answer {
  int rcode = -1;
  std::vector<std::string> a;
};

inline Answer readAnswer(const std::vector<uint8_t>& msg, uint16_t id, const std::string& name,
                         uint16_t qtype) {
  Answer out;
  base::dns::header h;
  size_t pos = 0;
  if (base::dns::matchResponse(msg, id, name, qtype, h, pos) != base::dns::match::ours) return out;
  out.rcode = h.rcode();
  for (uint16_t i = 0; i < h.ancount; ++i) {
    base::dns::record r;
    if (!base::dns::readRecord(msg, pos, r)) break;
    if (r.type == base::dns::kTypeA && r.data.size() == 4)
      out.a.push_back(base::ipAddress::v4({r.data[0], r.data[1], r.data[2], r.data[3]}).String());
  }
  return out;
}

}  // namespace proxytest
