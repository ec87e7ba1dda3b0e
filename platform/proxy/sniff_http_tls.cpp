/*
 * Finds the host name a client asks for in the first bytes it sends, without consuming or changing
 * them. http walks the header lines of a plain request; tls unwraps one record and hands its
 * content to clientHello, which also takes a bare handshake message. Where too little has come to
 * decide, the answer is needMore, and a caller can try again with a longer prefix from the same
 * start. A name passes plausibleName before found puts it in lower case.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "base/ip_address.h"
#include "base/strings.h"
#include "platform/proxy/sniff.h"

namespace tessaline::proxy::sniff {
namespace {

Result found(std::string_view name) {
  return {Outcome::found, base::toLowerASCII(name)};
}

bool plausibleName(std::string_view n) {
  return !n.empty() && n.size() <= 253 && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// A reader that reports running past the end instead of reading past it.
struct Reader {
  std::span<const uint8_t> d;
  size_t pos = 0;
  // Stays set once raised, so a caller can make several reads in a row and check once at the end.
  bool short_ = false;
  uint32_t n(size_t bytes) {
    if (pos + bytes > d.size()) {
      short_ = true;
      pos = d.size();
      return 0;
    }
    uint32_t v = 0;
    // Big-endian: the bytes 01 02 give 258.
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | d[pos++];
    return v;
  }
  std::span<const uint8_t> take(size_t bytes) {
    if (pos + bytes > d.size()) {
      short_ = true;
      pos = d.size();
      return {};
    }
    auto s = d.subspan(pos, bytes);
    pos += bytes;
    return s;
  }
};

}  // namespace

Result http(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::array<std::string_view, 9> methods = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool method = false, prefix = false;
  for (std::string_view m : methods) {
    method = method || text.starts_with(m);
    // "GE" begins "GET ", so more bytes may settle it; "GX" begins no method. Empty input begins
    // every one and so asks for more.
    prefix = prefix || m.starts_with(text.substr(0, std::min(text.size(), m.size())));
  }
  if (!method) return {prefix ? Outcome::needMore : Outcome::notThis, ""};
  size_t end = text.find("\r\n\r\n");
  std::string_view head = text.substr(0, end);
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;
       pos = head.find("\r\n", pos + 2)) {
    // The search starts at the first line break, which leaves the request line out. On the last
    // line find gives npos, and substr clamps the huge count that remains.
    std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    if (line.size() < 5 || !base::equalFoldASCII(line.substr(0, 5), "host:")) continue;
    std::string_view host = base::trimSpace(line.substr(5));
    if (host.starts_with('[')) return {Outcome::notThis, ""};  // an IPv6 literal
    // Drops a port: "example.com:8080" becomes "example.com".
    host = host.substr(0, host.find(':'));
    if (!plausibleName(host) || base::ipAddress::parse(host)) return {Outcome::notThis, ""};
    return found(host);
  }
  return {end == std::string_view::npos ? Outcome::needMore : Outcome::notThis, ""};
}

Result clientHello(std::span<const uint8_t> data) {
  Reader r{data};
  if (r.n(1) != 1) return {r.short_ ? Outcome::needMore : Outcome::notThis, ""};
  uint32_t len = r.n(3);
  // A cut length field or body asks for more. Past these two checks the message is whole, so
  // running short inside it means it is malformed and the answer is notThis.
  if (r.short_) return {Outcome::needMore, ""};
  Reader b{r.take(len)};
  if (r.short_) return {Outcome::needMore, ""};
  b.n(2);          // legacy version
  b.take(32);      // random
  // The inner n reads the length prefix first, then take skips that many bytes.
  b.take(b.n(1));  // session id
  b.take(b.n(2));  // cipher suites
  b.take(b.n(1));  // compression methods
  Reader ext{b.take(b.n(2))};
  if (b.short_) return {Outcome::notThis, ""};
  while (ext.pos < ext.d.size()) {
    uint32_t type = ext.n(2);
    Reader body{ext.take(ext.n(2))};
    if (ext.short_) return {Outcome::notThis, ""};
    // Extension type 0 is server_name; the others are stepped over by their length.
    if (type != 0) continue;
    Reader list{body.take(body.n(2))};
    while (list.pos < list.d.size()) {
      uint32_t nameType = list.n(1);
      auto name = list.take(list.n(2));
      if (list.short_) return {Outcome::notThis, ""};
      std::string_view host(reinterpret_cast<const char*>(name.data()), name.size());
      if (nameType == 0 && plausibleName(host)) return found(host);
    }
    return {Outcome::notThis, ""};
  }
  return {Outcome::notThis, ""};
}

Result tls(std::span<const uint8_t> data) {
  Reader r{data};
  uint32_t type = r.n(1);
  uint32_t major = r.n(1);
  r.n(1);
  uint32_t len = r.n(2);
  // With fewer than five header bytes, the first one decides: 0x16 marks a handshake record, and
  // no bytes at all leave the question open.
  if (r.short_) return {data.empty() || data[0] == 0x16 ? Outcome::needMore : Outcome::notThis, ""};
  if (type != 0x16 || major != 3) return {Outcome::notThis, ""};
  auto record = r.take(len);
  if (r.short_) {
    // The ClientHello may still be whole in the part that came.
    Result partial = clientHello(data.subspan(5));
    // While the record is incomplete, a failed parse proves nothing, so each outcome but found
    // becomes needMore.
    return partial.outcome == Outcome::found ? partial : Result{Outcome::needMore, ""};
  }
  return clientHello(record);
}

}  // namespace tessaline::proxy::sniff
