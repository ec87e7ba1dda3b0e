#include "base/dns_message.h"

#include "base/format.h"
#include "base/strings.h"

namespace base::dns {
namespace {

uint16_t get16(std::span<const uint8_t> m, size_t p) {
  return uint16_t(m[p] << 8 | m[p + 1]);
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

std::string canonical(std::string_view name) {
  std::string out = toLowerASCII(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> buildQuery(uint16_t id, std::string_view host, uint16_t qtype) {
  std::string_view name = host;
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return errorf("invalid DNS name %q", std::string(host));
  std::vector<uint8_t> q;
  for (uint16_t v : {id, uint16_t(0x0100), uint16_t(1), uint16_t(0), uint16_t(0), uint16_t(0)}) {
    put16(q, v);  // recursion desired, one question
  }
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) {
      return errorf("invalid DNS name %q", std::string(host));
    }
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name = name.substr(dot + 1);
  }
  q.push_back(0);
  put16(q, qtype);
  put16(q, kClassIN);
  return q;
}

bool readName(std::span<const uint8_t> msg, size_t& pos, std::string& out) {
  out.clear();
  size_t p = pos;
  bool jumped = false;
  for (int hops = 0; hops < 64; ++hops) {
    if (p >= msg.size()) return false;
    uint8_t len = msg[p];
    if (len == 0) {
      if (!jumped) pos = p + 1;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= msg.size()) return false;
      size_t target = size_t(len & 0x3f) << 8 | msg[p + 1];
      if (!jumped) pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    if (len & 0xc0) return false;
    if (p + 1 + len > msg.size()) return false;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(msg.data() + p + 1), len);
    if (out.size() > 255) return false;
    p += 1 + len;
  }
  return false;
}

match matchResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                    uint16_t qtype, header& h, size_t& pos) {
  if (msg.size() < 12) return match::malformed;
  h.id = get16(msg, 0);
  h.flags = get16(msg, 2);
  h.qdcount = get16(msg, 4);
  h.ancount = get16(msg, 6);
  if (h.id != id) return match::otherQuery;
  if (!(h.flags & 0x8000) || h.qdcount != 1) return match::malformed;
  pos = 12;
  std::string qname;
  if (!readName(msg, pos, qname) || pos + 4 > msg.size()) return match::malformed;
  if (canonical(qname) != canonical(name) || get16(msg, pos) != qtype ||
      get16(msg, pos + 2) != kClassIN) {
    return match::otherQuestion;
  }
  pos += 4;
  return match::ours;
}

bool readRecord(std::span<const uint8_t> msg, size_t& pos, record& out) {
  if (!readName(msg, pos, out.owner) || pos + 10 > msg.size()) return false;
  out.type = get16(msg, pos);
  out.cls = get16(msg, pos + 2);
  size_t len = get16(msg, pos + 8);
  pos += 10;
  if (pos + len > msg.size()) return false;
  out.dataPos = pos;
  out.data = msg.subspan(pos, len);
  pos += len;
  return true;
}

bool readQuestion(std::span<const uint8_t> msg, question& out) {
  if (msg.size() < 12) return false;
  out.id = get16(msg, 0);
  out.flags = get16(msg, 2);
  if ((out.flags & 0x8000) || get16(msg, 4) != 1) return false;
  size_t pos = 12;
  if (!readName(msg, pos, out.name) || pos + 4 > msg.size()) return false;
  out.qtype = get16(msg, pos);
  out.qclass = get16(msg, pos + 2);
  out.wire.assign(msg.begin() + 12, msg.begin() + long(pos + 4));
  return true;
}

std::vector<uint8_t> buildResponse(const question& q, int rcode, bool authoritative,
                                   std::span<const answer> answers, size_t limit) {
  auto build = [&](bool withAnswers) {
    uint16_t flags = uint16_t(0x8000 | (q.flags & 0x0100) | 0x0080 | (rcode & 0x0f));
    if (authoritative) flags |= 0x0400;
    if (!withAnswers && !answers.empty()) flags |= 0x0200;
    std::vector<uint8_t> out;
    uint16_t count = withAnswers ? uint16_t(answers.size()) : 0;
    for (uint16_t v : {q.id, flags, uint16_t(1), count, uint16_t(0), uint16_t(0)}) put16(out, v);
    out.insert(out.end(), q.wire.begin(), q.wire.end());
    for (size_t i = 0; withAnswers && i < answers.size(); ++i) {
      const answer& a = answers[i];
      for (uint16_t v : {uint16_t(0xc00c), a.type, kClassIN, uint16_t(a.ttl >> 16), uint16_t(a.ttl),
                         uint16_t(a.data.size())})
        put16(out, v);
      out.insert(out.end(), a.data.begin(), a.data.end());
    }
    return out;
  };
  std::vector<uint8_t> full = build(true);
  return full.size() <= limit ? full : build(false);
}

}  // namespace base::dns
