/*
 * Relays datagrams between a local UDP socket and a proxied byte stream, with one thread for each
 * direction. NewClient starts the engine, dials the bridge port through it and opens the local
 * socket, taking down what is up if a step fails. Start fixes the one device endpoint served and
 * launches localLoop, which frames datagrams into the stream, and streamLoop, which turns frames
 * back into datagrams. The loops share the atomic counters and the closing flag. Close raises that
 * flag, breaks both sockets to wake the loops, joins them and closes the engine last.
 */
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_client_windows.h"

#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/host_port.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_datagrams_windows.h"
#include "vpn/core/pkg/reality/frame.h"
#include "vpn/core/pkg/udpbuf/udpbuf.h"

namespace tessaline {
namespace {

// Holds only a reference, so the stream must outlive it. In localLoop it does: Close replaces
// stream_ after the thread is joined.
struct streamWriter final : reality::byteWriter {
  explicit streamWriter(proxy::Stream& s) : stream(s) {}
  base::Error write(std::span<const uint8_t> data) override { return stream.writeAll(data); }
  proxy::Stream& stream;
};

struct streamReader final : reality::byteReader {
  explicit streamReader(proxy::Stream& s) : stream(s) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override { return stream.read(buf); }
  proxy::Stream& stream;
};

// A decimal integer with an optional sign, as the port text must be.
base::Result<int64_t> parsePortText(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Tested ahead of the syntax check to give numbers too long for int64_t their own message, as
  // with "9223372036854775808".
  if (ec == std::errc::result_out_of_range)
    return base::errorf("parsing %q: value out of range", text);
  // from_chars takes a minus but no plus, hence the one plus stripped above: "+443" gives 443,
  // while "++443", "443x" and "" are syntax errors.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits[0] == '+')
    return base::errorf("parsing %q: invalid syntax", text);
  return v;
}

}  // namespace

realityBridgeClient::realityBridgeClient(std::unique_ptr<proxy::Instance> inst,
                                         proxy::Socket listen, proxy::Socket stream,
                                         realityBridgeOptions options)
    : inst_(std::move(inst)),
      listen_(std::move(listen)),
      stream_(std::move(stream)),
      options_(std::move(options)) {
  // NewClient binds port 0, so the system picks the port and it is read back here for LocalAddr.
  // If the lookup fails, it stays 0.
  if (auto at = proxy::localEndpoint(listen_.get())) localPort_ = at->port;
}

base::Result<realityBridgeClientPtr> realityBridgeClient::NewClient(
    const realityBridgeSettings& s, const realityBridgeOptions& options) {
  std::string host, portText;
  if (base::Error e = base::splitHostPort(s.server, host, portText))
    return base::errorf("reality: invalid server address %q: %w", s.server, e);
  auto port = parsePortText(portText);
  if (!port) return base::errorf("reality: invalid server port %q: %w", portText, port.error());
  if (base::Error e = startWinsock()) return e;
  auto socksPort = freeLoopbackPort();
  if (!socksPort) return socksPort.error();
  // The same port goes into the engine's inbound and into the dial below, so it has to be chosen
  // before the document is built.
  auto inst = buildInstance(buildClientConfig(host, *port, *socksPort, s));
  if (!inst) return inst.error();
  if (base::Error e = (*inst)->start()) {
    (void)(*inst)->close();
    return base::errorf("reality: starting embedded transport: %w", e);
  }
  // The dial passes through the engine's inbound, so it can only come after start.
  auto stream = dialBridge(s.bridgePort, *socksPort, options.dial);
  if (!stream) {
    (void)(*inst)->close();
    return stream.error();
  }
  auto listen = proxy::openUdp({kBridgeLoopback, 0});
  // No client object owns these pieces yet, so each failure closes them by hand, newest first, and
  // returns its own cause rather than an error from the cleanup.
  if (!listen) {
    stream->reset();
    (void)(*inst)->close();
    return base::errorf("reality: local listen: %w", listen.error());
  }
  if (base::Error e = udpbuf::configure(listen->get())) {
    listen->reset();
    stream->reset();
    (void)(*inst)->close();
    return base::errorf("reality: configure local UDP socket: %w", e);
  }
  return realityBridgeClientPtr(
      new realityBridgeClient(std::move(*inst), std::move(*listen), std::move(*stream), options));
}

realityBridgeClient::~realityBridgeClient() {
  (void)Close();
}

void realityBridgeClient::Start(const proxy::Endpoint& device) {
  // A second Start does nothing, even with another endpoint. Creating the threads after device_ is
  // written lets the loops read it without a lock.
  std::call_once(started_, [this, device] {
    // Close sets closing_ before it goes through started_. A Start already in here is therefore
    // waited for and its threads joined, and a later one launches none.
    if (closing_) return;
    device_ = device;
    local_ = std::thread([this] { localLoop(); });
    streamReader_ = std::thread([this] { streamLoop(); });
  });
}

std::string realityBridgeClient::LocalAddr() const {
  return base::sprintf("127.0.0.1:%d", int(localPort_));
}

void realityBridgeClient::ended(std::string_view loop, const base::Error& cause) {
  // Runs on the loop's own thread, as does the dropped callback. Neither may call Close, which
  // joins that thread.
  if (options_.loopEnded) options_.loopEnded(loop, cause);
}

// The first is logged, the rest only counted: a sender that keeps on must
// not flood the log.
void realityBridgeClient::dropForeign(const proxy::Endpoint& from) {
  // fetch_add returns the count before the addition, so only the first drop sees 0 and logs.
  if (foreign_.fetch_add(1) == 0) {
    diagnosticLogf("reality bridge dropped datagram; reason=foreign_sender from=%s device=%s",
                   from.String(), device_.String());
  }
  if (options_.dropped) options_.dropped(from);
}

relayCounts realityBridgeClient::carried() const {
  return {toServer_.load(), toDevice_.load(), foreign_.load()};
}

// A receive takes what the device sent in one segmented send, and all of it
// goes out in one write: a TLS record and a loopback send for many datagrams.
void realityBridgeClient::localLoop() {
  localDatagrams local(listen_.get());
  localBatch batch;
  std::vector<uint8_t> frames;
  // The extra 131072 bytes are room for the 2-byte lengths of 65536 datagrams, since tiny segments
  // make many frames.
  frames.reserve(batch.bytes.size() + 2 * 64 * 1024);
  streamWriter out(stream_);
  for (;;) {
    base::Error received = local.receive(batch);
    // A closed socket reads as an empty datagram; the flag tells them apart.
    if (closing_) return ended("local", base::newError("closed"));
    if (received) return ended("local", received);
    auto source = proxy::fromSockaddr(batch.from);
    if (!source) continue;
    if (source->ip != device_.ip || source->port != device_.port) {
      // One receive has one sender, so a single address check judges the whole batch, yet each
      // datagram counts: a batch of three adds 3 to foreign_.
      for (size_t k = 0; k < batch.count(); k++) dropForeign(*source);
      continue;
    }
    frames.clear();
    for (size_t k = 0; k < batch.count(); k++)
      if (base::Error e = reality::appendFrame(frames, batch.datagram(k))) return ended("local", e);
    // Counted first: whoever sees the frames sees them counted.
    toServer_.fetch_add(batch.count());
    if (base::Error e = out.write(frames)) return ended("local", e);
  }
}

// The frames one read brought go to the device together, in as few
// segmented sends as their sizes allow.
void realityBridgeClient::streamLoop() {
  constexpr size_t kBatch = 64;
  streamReader in(stream_);
  reality::frameReader frames(in);
  // Each loop has its own localDatagrams on the shared socket, so the segmenting_ state that send
  // may change belongs to one thread.
  localDatagrams local(listen_.get());
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(kBatch);
  win::INT toLen = 0;
  const win::SOCKADDR_STORAGE to = proxy::toSockaddr(device_, toLen);
  for (;;) {
    batch.clear();
    // The first next may wait for the stream. More frames join only while hasFrame reports one, up
    // to 64, so a lone datagram is not held back for a full batch.
    do {
      auto d = frames.next();
      if (!d) return ended("stream", d.error());
      batch.push_back(*d);
    } while (batch.size() < kBatch && frames.hasFrame());
    // As in localLoop the count precedes the send, so it includes a batch whose send fails.
    toDevice_.fetch_add(batch.size());
    if (base::Error e = local.send(batch, to, toLen)) return ended("stream", e);
  }
}

base::Error realityBridgeClient::Close() {
  std::call_once(closed_, [this] {
    // Raised before the sockets are broken: localLoop, woken by the shutdown, must already see it.
    closing_ = true;
    stream_.abort();
    listen_.shutdown();
    // Without Start there is nothing to join; Start after this starts nothing.
    std::call_once(started_, [] {});
    if (local_.joinable()) local_.join();
    if (streamReader_.joinable()) streamReader_.join();
    // The sockets are released only after the joins, since both loops use them until they return.
    listen_.reset();
    stream_ = proxy::SocketStream(proxy::Socket());
    closeErr_ = inst_->close();
  });
  // call_once makes a concurrent caller wait for the first to finish, so closeErr_ is complete
  // when it is read.
  return closeErr_;
}

}  // namespace tessaline
