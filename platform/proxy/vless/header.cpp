/*
 * Turns VLESS request and response headers into bytes and back. The encoders append to a byte
 * vector in wire order; the parsers pull each field through a ReadExact callback, so the same code
 * reads from a live stream or, through decodeRequest, from memory. Because each read asks for
 * exactly the bytes of the next field, payload behind the header is left in the source. The addons
 * are a small protobuf message with a one-byte length in front, in requests and responses alike.
 */
#include "platform/proxy/vless/header.h"

#include <cstring>

#include "base/format.h"
#include "base/ip_address.h"

namespace tessaline::proxy::vless {
namespace {

constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kAddressDomain = 2;
constexpr uint8_t kAddressIpv6 = 3;

// Protobuf varints of up to 64 bits.
base::Result<uint64_t> varint(std::span<const uint8_t> b, size_t& at) {
  uint64_t v = 0;
  // Ten bytes carry 7 bits each, at shifts 0 to 63; a tenth byte that still has its top bit set
  // ends the loop and is refused.
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= b.size()) return base::newError("addons: varint cut short");
    uint8_t c = b[at++];
    v |= uint64_t(c & 0x7f) << shift;
    if ((c & 0x80) == 0) return v;
  }
  return base::newError("addons: varint longer than 10 bytes");
}

void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low 8 bits, so this is the low 7 bits plus the continuation bit: 300
    // becomes 0xac 0x02.
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

base::Error readAddress(const ReadExact& read, Target& t) {
  uint8_t type = 0;
  if (base::Error e = read({&type, 1})) return e;
  switch (type) {
    case kAddressIpv4: {
      std::array<uint8_t, 4> a{};
      if (base::Error e = read(a)) return e;
      // Addresses are kept as text, the form appendAddress parses back into bytes.
      t.host = base::ipAddress::v4(a).String();
      return {};
    }
    case kAddressIpv6: {
      std::array<uint8_t, 16> a{};
      if (base::Error e = read(a)) return e;
      t.host = base::ipAddress::v6(a).String();
      return {};
    }
    case kAddressDomain: {
      uint8_t len = 0;
      if (base::Error e = read({&len, 1})) return e;
      if (len == 0) return base::newError("empty domain name");
      std::string name(len, '\0');
      if (base::Error e = read({reinterpret_cast<uint8_t*>(name.data()), name.size()})) return e;
      t.host = std::move(name);
      return {};
    }
  }
  return base::errorf("unknown address type %d", int(type));
}

base::Error appendAddress(std::vector<uint8_t>& out, const std::string& host) {
  if (auto ip = base::ipAddress::parse(host)) {
    // An IPv4-mapped IPv6 address goes out as plain IPv4: type 1 and 4 bytes rather than type 3
    // and 16.
    base::ipAddress a = ip->unmap();
    out.push_back(a.is4() ? kAddressIpv4 : kAddressIpv6);
    out.insert(out.end(), a.bytes().begin(), a.bytes().begin() + (a.is4() ? 4 : 16));
    return {};
  }
  // The length has to fit the single byte written below, and readAddress refuses 0.
  if (host.empty() || host.size() > 255)
    return base::errorf("domain name %q: must be 1 to 255 bytes", host);
  out.push_back(kAddressDomain);
  out.push_back(uint8_t(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  return {};
}

base::Error readAddons(const ReadExact& read, std::string& flow) {
  uint8_t len = 0;
  if (base::Error e = read({&len, 1})) return e;
  std::vector<uint8_t> addons(len);
  if (base::Error e = read(addons)) return e;
  auto f = decodeAddons(addons);
  if (!f) return f.error();
  flow = std::move(*f);
  return {};
}

}  // namespace

std::vector<uint8_t> encodeAddons(const std::string& flow) {
  std::vector<uint8_t> out;
  if (flow.empty()) return out;
  // The 16-byte vision flow gives 0x0a, 0x10 and the text, 18 bytes in all.
  out.push_back(0x0a);  // field 1, length-delimited
  putVarint(out, flow.size());
  out.insert(out.end(), flow.begin(), flow.end());
  return out;
}

base::Result<std::string> decodeAddons(std::span<const uint8_t> b) {
  std::string flow;
  bool seenFlow = false, seenSeed = false;
  size_t at = 0;
  while (at < b.size()) {
    auto key = varint(b, at);
    if (!key) return key.error();
    uint64_t field = *key >> 3, wire = *key & 7;
    // Key 0x0a is field 1 (0x0a >> 3) with wire type 2 (0x0a & 7); 0x12 is field 2 with the same
    // wire type.
    if ((field != 1 && field != 2) || wire != 2)
      return base::errorf("addons: unexpected field %d of wire type %d", field, wire);
    bool& seen = field == 1 ? seenFlow : seenSeed;
    if (seen) return base::errorf("addons: field %d repeated", field);
    seen = true;
    auto len = varint(b, at);
    if (!len) return len.error();
    // Compared with what is left rather than added to at, so a huge 64-bit length cannot wrap
    // around and pass.
    if (*len > b.size() - at) return base::errorf("addons: field %d cut short", field);
    if (field == 1) flow.assign(reinterpret_cast<const char*>(b.data() + at), size_t(*len));
    at += size_t(*len);
  }
  return flow;
}

base::Result<std::vector<uint8_t>> encodeRequest(const Request& r) {
  std::vector<uint8_t> out{kVersion};
  out.insert(out.end(), r.user.begin(), r.user.end());
  auto addons = encodeAddons(r.flow);
  // The length goes in one byte. A flow of 252 bytes just fits, as its key and two-byte varint
  // bring it to 255.
  if (addons.size() > 255) return base::newError("vless: flow too long for the addons");
  out.push_back(uint8_t(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(r.command);
  out.push_back(uint8_t(r.target.port >> 8));
  out.push_back(uint8_t(r.target.port));
  if (base::Error e = appendAddress(out, r.target.host)) return base::wrap("vless", e);
  return out;
}

base::Result<Request> readRequest(const ReadExact& read) {
  auto fail = [](const base::Error& e) { return base::wrap("vless request", e); };
  uint8_t version = 0xff;
  if (base::Error e = read({&version, 1})) return fail(e);
  if (version != kVersion) return fail(base::errorf("version %d, not 0", int(version)));
  Request r;
  if (base::Error e = read(r.user)) return fail(e);
  if (base::Error e = readAddons(read, r.flow)) return fail(e);
  uint8_t cmdPort[3];
  if (base::Error e = read(cmdPort)) return fail(e);
  r.command = cmdPort[0];
  if (r.command != kCommandTcp && r.command != kCommandUdp && r.command != kCommandMux)
    return fail(base::errorf("unknown command %d", int(r.command)));
  // Big-endian: 0x01 0xbb is port 443.
  r.target.port = uint16_t(cmdPort[1] << 8 | cmdPort[2]);
  if (base::Error e = readAddress(read, r.target)) return fail(e);
  return r;
}

std::vector<uint8_t> encodeResponse() {
  return {kVersion, 0};
}

base::Error readResponse(const ReadExact& read) {
  uint8_t version = 0xff;
  if (base::Error e = read({&version, 1})) return base::wrap("vless response", e);
  if (version != kVersion) return base::errorf("vless response: version %d, not 0", int(version));
  std::string flow;
  if (base::Error e = readAddons(read, flow)) return base::wrap("vless response", e);
  return {};
}

base::Result<Request> decodeRequest(std::span<const uint8_t> bytes, size_t& used) {
  used = 0;
  auto r = readRequest([&](std::span<uint8_t> out) -> base::Error {
    // used never passes bytes.size(), so the subtraction cannot wrap. After a failure, used counts
    // just the reads that succeeded.
    if (out.size() > bytes.size() - used) return base::newError("header cut short");
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + used, out.size());
    used += out.size();
    return {};
  });
  return r;
}

}  // namespace tessaline::proxy::vless
