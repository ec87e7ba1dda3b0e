// One client connection of the loopback SOCKS5 server: the owner check, the
// bounded hand-shake, the bounded dial and the CONNECT relay.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socks_wire.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_core_windows.h"

namespace tessaline::socksdetail {
namespace {

using namespace proxy::socks;

// A client socket read and written in place; the handler keeps the handle.
class clientStream final : public proxy::Stream {
 public:
  explicit clientStream(win::SOCKET s) : s_(s) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    win::INT n = win::recv(s_, reinterpret_cast<char*>(buf.data()),
                           static_cast<win::INT>(std::min<size_t>(buf.size(), 1 << 20)), 0);
    if (n < 0) return proxy::socketError("SOCKS client read");
    return static_cast<size_t>(n);
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    if (!sendAll(s_, data.data(), data.size())) return proxy::socketError("SOCKS client write");
    return {};
  }
  void closeWrite() override { win::shutdown(s_, win::SD_SEND); }
  void abort() override { win::shutdown(s_, win::SD_BOTH); }

 private:
  win::SOCKET s_;
};

// The peer is checked once its first byte has come: a client of this
// process records its connection before it writes, so the check finds it
// recorded and needs no owner lookup.
bool firstByteWithin(win::SOCKET s, std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  win::WSAPOLLFD p{s, win::POLLRDNORM, 0};
  auto timeout = static_cast<win::INT>(std::clamp<int64_t>(ms, 0, INT32_MAX));
  return win::WSAPoll(&p, 1, timeout) == 1;
}

// The loopback port is open to every local user: only a peer socket of this
// very process is served. A failed lookup refuses too, and says so.
bool peerIsOurs(const serverCore& core, win::SOCKET s) {
  auto peer = proxy::peerEndpoint(s);
  auto local = proxy::localEndpoint(s);
  if (!peer || !local) return false;
  auto ours = proxy::tcpConnectionIsOf(*peer, *local, core.pid);
  if (!ours.ok()) {
    core.log(base::sprintf("netstack SOCKS refused %s: its owner is unknown: %s", peer->String(),
                           ours.error().message()));
    return false;
  }
  return *ours;
}

// One dial's outcome, handed from its task to the waiting handler.
struct dialState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::shared_ptr<netstack::Conn>>> result;
  bool contextEnded = false;
  bool abandoned = false;
};

// Copies until the end of the stream (true) or an error (false). A clean
// end is passed on as a half-close, so a reply after it still arrives.
bool copyToRemote(win::SOCKET client, netstack::Conn& remote) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    win::INT n = win::recv(client, reinterpret_cast<char*>(buf.data()),
                           static_cast<win::INT>(buf.size()), 0);
    if (n < 0) return false;
    if (n == 0) return !remote.CloseWrite();
    if (!remote.Write({buf.data(), static_cast<size_t>(n)}).ok()) return false;
  }
}

bool copyToClient(netstack::Conn& remote, win::SOCKET client) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = remote.Read(buf);
    if (!n.ok()) return false;
    if (*n == 0) return win::shutdown(client, win::SD_SEND) == 0;
    if (!sendAll(client, buf.data(), *n)) return false;
  }
}

// The relay ends when both directions have ended cleanly, or at the first
// error.
class pairEnd {
 public:
  void signal(bool clean) {
    std::lock_guard lock(mu_);
    ++ended_;
    failed_ |= !clean;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ == 2 || failed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  bool failed_ = false;
};

// The two copies of a relay, waited for as threads would be joined: they
// use the handler's frame.
class copiesDone {
 public:
  void done() {
    // Notified under the lock: once the count is seen, this object may end.
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

}  // namespace

void serverCore::handle(win::SOCKET s) {
  if (!firstByteWithin(s, options.handshakeLimit) || !peerIsOurs(*this, s)) return;
  clientStream client(s);
  std::optional<socksRequest> req;
  {
    auto [hs, cancelHs] = base::withTimeout(ctx, options.handshakeLimit);
    auto hsLink = hs->onDone([s] { win::shutdown(s, win::SD_BOTH); });
    req = readSocksRequest(client);
    hsLink.reset();
    cancelHs();
    if (hs->done() && base::is(hs->err(), base::errDeadlineExceeded())) return;
  }
  if (!req) return;
  if (req->command == kCmdConnect) {
    handleConnect(s, destinationText(req->target.host, req->target.port));
  } else if (req->command == kCmdUdpAssociate) {
    handleUDPAssociate(s);
  } else {
    (void)writeSocksReply(s, kCommandNotSupported, std::nullopt);
  }
}

base::Result<std::shared_ptr<netstack::Conn>> serverCore::dialContext(const base::ContextPtr& dctx,
                                                                      const std::string& network,
                                                                      const std::string& address) {
  dialAttempts.fetch_add(1);
  activeDials.fetch_add(1);
  dials.add();
  auto st = std::make_shared<dialState>();
  auto dial = [self = shared_from_this(), st, dctx, network, address] {
    auto r = self->tnet->DialContext(dctx, network, address);
    self->activeDials.fetch_sub(1);
    {
      std::lock_guard lock(st->mu);
      if (st->abandoned) {
        if (r.ok() && *r) (void)(*r)->Close();
      } else {
        st->result = std::move(r);
        st->cv.notify_all();
      }
    }
    self->dials.done();
  };
  if (!threads.run(dial)) dial();
  auto link = dctx->onDone([st] {
    std::lock_guard lock(st->mu);
    st->contextEnded = true;
    st->cv.notify_all();
  });
  std::optional<base::Result<std::shared_ptr<netstack::Conn>>> result;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->result.has_value() || st->contextEnded; });
    if (st->result) {
      result = std::move(st->result);
    } else {
      st->abandoned = true;
    }
  }
  link.reset();
  if (result) {
    if (!result->ok()) dialFailures.fetch_add(1);
    return std::move(*result);
  }
  base::Error err = dctx->err();
  dialFailures.fetch_add(1);
  if (base::is(err, base::errDeadlineExceeded())) dialTimeouts.fetch_add(1);
  if (ctx->done()) detachedDials.fetch_add(1);
  return err;
}

void serverCore::handleConnect(win::SOCKET client, const std::string& destination) {
  auto [dctx, cancelDial] = base::withTimeout(ctx, options.dialLimit);
  auto dialed = dialContext(dctx, "tcp", destination);
  if (!dialed.ok() || !*dialed) {
    cancelDial();
    (void)writeSocksReply(client, kConnectionRefused, std::nullopt);
    return;
  }
  std::shared_ptr<netstack::Conn> remote = *dialed;
  auto id = track([remote] { (void)remote->Close(); });
  if (!id) {
    cancelDial();
    return;
  }
  activeRelays.fetch_add(1);
  tcpRelayStarts.fetch_add(1);
  if (!writeSocksReply(client, kSucceeded, fromStack(remote->LocalAddr()))) {
    auto ended = std::make_shared<pairEnd>();
    copiesDone copies;
    auto up = [&, ended] {
      ended->signal(copyToRemote(client, *remote));
      copies.done();
    };
    auto down = [&, ended] {
      ended->signal(copyToClient(*remote, client));
      copies.done();
    };
    if (!threads.run(up)) up();
    if (!threads.run(down)) down();
    ended->wait();
    // Both ends closed: a copy still running stops on its closed connection.
    win::shutdown(client, win::SD_BOTH);
    (void)remote->Close();
    copies.wait();
  }
  untrack(*id);
  (void)remote->Close();
  activeRelays.fetch_sub(1);
  cancelDial();
}

}  // namespace tessaline::socksdetail
