// A user-space TCP/IP stack fed with IP packets.
//
// The packet face (TunDevice) is driven by a tunnel device or a TUN reader;
// the socket face dials TCP and UDP through it, or, in forwarder mode, hands
// every TCP connection and UDP flow arriving to any destination to a handler.
// Every face is thread-safe; instances are independent of each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/netstack/congestion.h"
#include "platform/netstack/conn.h"

namespace netstack {

// The packets read into buffers of the caller's: the first sizes[i] bytes of
// pkts[i] from offset on.
inline std::vector<std::span<const uint8_t>> packetSpans(std::span<std::vector<uint8_t>> pkts,
                                                         std::span<const size_t> sizes,
                                                         size_t offset) {
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(pkts.size());
  for (size_t i = 0; i < pkts.size() && i < sizes.size(); ++i) {
    spans.emplace_back(pkts[i].data(), std::min(pkts[i].size(), offset + sizes[i]));
  }
  return spans;
}

// The packet side, as a tunnel device sees a TUN.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Waits for outbound packets and copies up to bufs.size() of them, each
  // at offset in its buffer, with its length in sizes. errClosed once closed.
  virtual base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) = 0;
  // Takes inbound packets (each from offset on); malformed ones are dropped.
  virtual base::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs,
                                     size_t offset) = 0;
  // As Read, and sets trusted[i] for each packet built on this machine whose
  // sender left its transport checksum to offload: a packet that never
  // crossed a wire needs no check, so the field is left as the sender left it.
  virtual base::Result<size_t> ReadTrusted(std::span<const std::span<uint8_t>> bufs,
                                           std::span<size_t> sizes, size_t offset,
                                           std::span<uint8_t> trusted) {
    auto n = Read(bufs, sizes, offset);
    if (n.ok()) std::fill_n(trusted.begin(), std::min(*n, trusted.size()), uint8_t(0));
    return n;
  }
  // As Write, for packets marked as ReadTrusted marks them. A device that
  // cannot take the mark must not be given unfilled checksums.
  virtual bool TakesTrusted() const { return false; }
  virtual base::Result<size_t> WriteTrusted(std::span<const std::span<const uint8_t>> bufs,
                                            size_t offset, std::span<const uint8_t> trusted) {
    (void)trusted;
    return Write(bufs, offset);
  }
  // As WriteTrusted for packets read into buffers of the caller's, each
  // packet the first sizes[i] bytes of pkts[i] from offset on. A device may
  // keep a buffer whole instead of copying the packet out of it; it then
  // leaves another of the same size in its place, for the next read.
  virtual base::Result<size_t> WriteOwned(std::span<std::vector<uint8_t>> pkts,
                                          std::span<const size_t> sizes, size_t offset,
                                          std::span<const uint8_t> trusted) {
    auto spans = packetSpans(pkts, sizes, offset);
    return WriteTrusted(spans, offset, trusted);
  }
  virtual size_t BatchSize() const = 0;
  virtual size_t MTU() const = 0;
  virtual base::Error Close() = 0;
};

struct KeepAliveOptions {
  std::chrono::nanoseconds idle{0};  // 0: off
  std::chrono::nanoseconds interval{std::chrono::seconds(15)};
  int probes = 9;
};

struct TcpOptions {
  size_t sendBuffer = 1 << 20;
  // The receive window starts at receiveBuffer and grows towards
  // receiveBufferMax with what the reader takes in a round trip, so that a
  // long or fast path is not held to the first size.
  size_t receiveBuffer = 1 << 20;
  size_t receiveBufferMax = 16 << 20;
  KeepAliveOptions keepAlive;
  std::chrono::nanoseconds timeWait{std::chrono::seconds(30)};
  std::chrono::nanoseconds finWait2Timeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds minRto{std::chrono::milliseconds(200)};
  int synRetries = 6;
  int dataRetries = 15;
  CongestionControl congestion = CongestionControl::cubic;
};

struct ForwarderOptions {
  // Each runs on the stack's dispatch thread and must hand the work on quickly.
  std::function<void(std::shared_ptr<Conn>)> tcp;
  std::function<void(std::shared_ptr<Conn>)> udp;
  std::chrono::nanoseconds udpIdleTimeout{std::chrono::seconds(60)};
  size_t maxPendingTcp = 1024;  // handshakes in progress
  size_t maxUdpFlows = 4096;
};

struct Options {
  std::vector<base::ipAddress> localAddresses;
  std::vector<base::ipAddress> dnsServers;
  size_t mtu = 1420;
  size_t batchSize = 64;
  // Connections are spread over this many shards by flow hash, each with its
  // own lock, input thread and timer thread; 0: one a core, up to 4.
  size_t shards = 0;
  size_t outboundQueue = 4096;  // packets
  // Inbound packets a shard may hold before Write waits for it (back-pressure
  // on the TUN's reader: nothing is dropped for a full queue).
  size_t inputQueue = 1024;
  // Bytes all socket buffers together may hold; past it writers wait and
  // receive windows close.
  size_t memoryBudget = 128 << 20;
  std::chrono::nanoseconds dnsAttemptTimeout{std::chrono::seconds(2)};
  TcpOptions tcp;
  std::optional<ForwarderOptions> forwarder;
};

struct Stats {
  uint64_t packetsIn = 0;
  uint64_t packetsOut = 0;
  uint64_t droppedIn = 0;       // malformed, unwanted or refused
  uint64_t droppedOut = 0;      // outbound queue full
  uint64_t tcpConnections = 0;  // made so far, dialled or accepted
  uint64_t udpSockets = 0;      // made so far, dialled or forwarded flows
  uint64_t timers = 0;          // sockets with a timer pending now
  uint64_t synCookies = 0;      // connections opened by a SYN cookie
  uint64_t bufferBytes = 0;     // held in socket buffers now
  uint64_t bufferPeak = 0;      // the most ever held
  uint64_t inputQueued = 0;     // taken by Write, not yet processed by their shard
};

namespace detail {
struct Core;
struct Shared;
}  // namespace detail

class Stack : public TunDevice, public Dialer {
 public:
  static base::Result<std::shared_ptr<Stack>> create(Options opts);
  ~Stack() override;

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs,
                             size_t offset) override;
  bool TakesTrusted() const override { return true; }
  base::Result<size_t> WriteTrusted(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                    std::span<const uint8_t> trusted) override;
  base::Result<size_t> WriteOwned(std::span<std::vector<uint8_t>> pkts,
                                  std::span<const size_t> sizes, size_t offset,
                                  std::span<const uint8_t> trusted) override;
  size_t BatchSize() const override;
  size_t MTU() const override;
  // Ends every socket and wakes every waiter; later calls do nothing.
  base::Error Close() override;

  base::Result<std::shared_ptr<Conn>> DialContext(const base::ContextPtr& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override;
  // Addresses of host through the stack's DNS servers (or host itself when it is an address).
  base::Result<std::vector<base::ipAddress>> LookupHost(const base::ContextPtr& ctx,
                                                        std::string_view host);
  Stats stats() const;

  Stack(std::vector<std::shared_ptr<detail::Core>> shards, std::shared_ptr<detail::Shared> shared);

 private:
  // Parses and queues packets for their shards; with owned, the storage of
  // each packet taken is moved from there into its queue and replaced.
  base::Result<size_t> take(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                            std::span<const uint8_t> trusted,
                            std::span<std::vector<uint8_t>> owned);
  std::vector<std::shared_ptr<detail::Core>> shards_;
  std::shared_ptr<detail::Shared> shared_;
  std::atomic<size_t> nextShard_{0}, readFrom_{0};
};

// The network-stack TUN of a tunnel: one local address, its DNS servers and MTU.
base::Result<std::shared_ptr<Stack>> createNetTun(std::vector<base::ipAddress> localAddresses,
                                                  std::vector<base::ipAddress> dnsServers,
                                                  size_t mtu);

}  // namespace netstack
