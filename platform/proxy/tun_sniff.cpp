/*
 * Finds a name for a TUN connection from its fake address, the first bytes of its stream or a
 * single datagram. sniffersOf turns the configured list into flags, which the other functions test
 * before doing any work.
 */
#include "platform/proxy/tun_sniff.h"

#include <algorithm>

#include "platform/proxy/dns.h"
#include "platform/proxy/sniff.h"

namespace tessaline::proxy {
namespace {

// A ClientHello with every extension a browser sends fits well within this.
constexpr size_t kSniffBytes = 16 * 1024;

bool has(const SniffingConfig& c, std::string_view name) {
  return std::find(c.destOverride.begin(), c.destOverride.end(), name) != c.destOverride.end();
}

}  // namespace

Sniffers sniffersOf(const SniffingConfig& c) {
  if (!c.enabled) return {};
  return {has(c, "http"), has(c, "tls"), has(c, "quic"), has(c, "fakedns")};
}

std::optional<std::string> fakeDestination(Dns* dns, const Sniffers& s, const base::ipAddress& ip) {
  if (!s.fakedns || dns == nullptr) return std::nullopt;
  return dns->fakeName(ip.unmap());
}

FirstBytes sniffStream(netstack::Conn& c, const Sniffers& s, std::chrono::milliseconds limit) {
  FirstBytes out;
  if (!s.http && !s.tls) return out;
  c.SetReadDeadline(netstack::Clock::now() + limit);
  std::vector<uint8_t> buf(4096);
  // The size is tested before each read, so the total can pass the limit by part of one read:
  // 16383 + 4096 = 20479 bytes at most.
  while (out.bytes.size() < kSniffBytes) {
    auto n = c.Read(buf);
    // A passed deadline also ends up here, and the bytes read so far are still returned.
    if (!n || *n == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    bool more = false;
    for (auto [on, fn] : {std::pair{s.http, &sniff::http}, std::pair{s.tls, &sniff::tls}}) {
      if (!on) continue;
      sniff::Result r = fn(out.bytes);
      if (r.outcome == sniff::Outcome::found && !r.name.empty()) {
        out.name = r.name;
        break;
      }
      // One undecided sniffer is enough to keep reading, even if the other has ruled itself out.
      more = more || r.outcome == sniff::Outcome::needMore;
    }
    if (out.name || !more) break;
  }
  // Without this the sniffing deadline would also cut off the later relay.
  c.SetReadDeadline(netstack::kNoDeadline);
  return out;
}

std::optional<std::string> sniffDatagram(std::span<const uint8_t> datagram, const Sniffers& s) {
  if (!s.quic) return std::nullopt;
  sniff::Result r = sniff::quic(datagram);
  if (r.outcome != sniff::Outcome::found || r.name.empty()) return std::nullopt;
  return r.name;
}

}  // namespace tessaline::proxy
