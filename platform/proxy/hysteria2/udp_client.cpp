/*
 * Carries UDP sessions over one connection's datagrams. A udpClientSession registers with the
 * shared udpDispatch, sends through its udpLink and reads from its udpInbox, which deliver fills
 * by session id. The inbox mutex also guards the session's packet counter and idle clock. Where
 * both locks are held, the dispatch lock is taken before the inbox lock.
 */
#include "platform/proxy/hysteria2/udp_client.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tessaline::proxy::hysteria2 {

std::pair<uint32_t, std::shared_ptr<udpInbox>> udpDispatch::add() {
  auto inbox = std::make_shared<udpInbox>();
  std::lock_guard lk(mu_);
  while (next_ == 0 || sessions_.count(next_)) ++next_;
  // Id 0 is never given out, and after the counter wraps, ids still in the map are skipped.
  uint32_t id = next_++;
  sessions_.emplace(id, inbox);
  return {id, inbox};
}

void udpDispatch::remove(uint32_t id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
}

void udpDispatch::closeAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, weak] : sessions_) {
    // The map holds weak pointers, so an inbox lives only as long as its session or a call using
    // it.
    if (auto inbox = weak.lock()) {
      std::lock_guard ilk(inbox->mu);
      inbox->closed = true;
      inbox->cv.notify_all();
    }
  }
}

void udpDispatch::deliver(std::span<const uint8_t> datagram) {
  auto message = parseUDPMessage(datagram);
  if (!message) return;
  std::shared_ptr<udpInbox> inbox;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(message->sessionId);
    if (it == sessions_.end()) return;
    inbox = it->second.lock();
  }
  if (!inbox) return;
  // The dispatch lock is released by now, so reassembly for one session does not hold up the
  // others. inbox is declared before this guard and so outlives it.
  std::lock_guard lk(inbox->mu);
  auto whole = inbox->reassembler.add(std::move(*message));
  if (!whole || inbox->closed) return;
  // A reader that falls behind loses the oldest packets, as UDP would.
  if (inbox->packets.size() >= maxInboxPackets) inbox->packets.pop_front();
  inbox->packets.push_back(std::move(whole->payload));
  inbox->cv.notify_all();
}

udpClientSession::udpClientSession(udpLink link, std::shared_ptr<udpDispatch> dispatch,
                                   std::string address, std::chrono::milliseconds idle)
    : link_(std::move(link)),
      dispatch_(std::move(dispatch)),
      address_(std::move(address)),
      idle_(idle),
      lastActive_(std::chrono::steady_clock::now()) {
  auto [id, inbox] = dispatch_->add();
  id_ = id;
  inbox_ = std::move(inbox);
}

udpClientSession::~udpClientSession() {
  // Without this the expired entry would stay in the map and its id could not be used again.
  dispatch_->remove(id_);
}

base::Error udpClientSession::send(std::span<const uint8_t> payload) {
  udpMessage m;
  {
    std::lock_guard lk(inbox_->mu);
    if (inbox_->closed) return base::newError("the UDP session ended");
    lastActive_ = std::chrono::steady_clock::now();
    // Taken under the lock so concurrent sends get different ids; it wraps from 65535 to 0.
    m.packetId = nextPacket_++;
  }
  m.sessionId = id_;
  m.address = address_;
  m.payload.assign(payload.begin(), payload.end());
  // The limit is asked for on each send, so a change in it takes effect with the next message.
  auto parts = fragmentUDPMessage(m, link_.maxDatagram());
  if (!parts) return parts.error();
  for (const udpMessage& part : *parts) {
    if (base::Error e = link_.send(encodeUDPMessage(part))) return e;
  }
  return {};
}

base::Result<size_t> udpClientSession::recv(std::span<uint8_t> buf) {
  std::unique_lock lk(inbox_->mu);
  for (;;) {
    // Checked before the queue, so packets still waiting are not delivered once the session is
    // closed.
    if (inbox_->closed) return base::newError("the UDP session ended");
    if (!inbox_->packets.empty()) break;
    // Worked out anew on each pass, because send moves lastActive_ without waking the reader. With
    // a 60 s limit and a send at 50 s, the wait ends at 60 s, finds the deadline now at 110 s and
    // waits again.
    auto deadline = lastActive_ + idle_;
    if (std::chrono::steady_clock::now() >= deadline)
      return base::errorf("the UDP session was idle for %s", base::durationString(idle_));
    inbox_->cv.wait_until(lk, deadline);
  }
  bytes p = std::move(inbox_->packets.front());
  inbox_->packets.pop_front();
  lastActive_ = std::chrono::steady_clock::now();
  // A packet larger than buf is cut to fit and its tail is lost; the next call starts with the
  // next packet.
  size_t n = std::min(buf.size(), p.size());
  std::memcpy(buf.data(), p.data(), n);
  return n;
}

void udpClientSession::abort() {
  std::lock_guard lk(inbox_->mu);
  inbox_->closed = true;
  inbox_->cv.notify_all();
}

}  // namespace tessaline::proxy::hysteria2
