#include "platform/proxy/udp_flows.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/proxy/socket.h"

namespace tessaline::proxy {
namespace {

constexpr size_t kMaxDatagram = 65535;
// Datagrams one side of a flow passes in one turn: a flood on one flow
// leaves the others their share.
constexpr size_t kTurn = 64;

bool wouldBlock(const base::Error& e) {
  auto code = base::winErrorCode(e);
  return code && *code == win::WSAEWOULDBLOCK;
}

struct Flow {
  Flow(std::shared_ptr<netstack::Conn> c, std::unique_ptr<Datagrams> r, win::SOCKET s,
       std::shared_ptr<std::atomic<bool>> m, const RoutedOutbound& via)
      : client(std::move(c)),
        remote(std::move(r)),
        socket(s),
        marked(std::move(m)),
        uplink(via.uplink),
        downlink(via.downlink) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  // The stack's notice goes first: it would otherwise report the close.
  ~Flow() {
    client->SetReadNotify({});
    (void)client->Close();
    remote->abort();
  }

  std::shared_ptr<netstack::Conn> client;
  std::unique_ptr<Datagrams> remote;
  const win::SOCKET socket;
  // Set by the stack's notice, cleared as its turn begins: a burst of
  // datagrams marks the flow once.
  const std::shared_ptr<std::atomic<bool>> marked;
  std::atomic<uint64_t>* const uplink;
  std::atomic<uint64_t>* const downlink;
};

enum class Turn { idle, more, ended };

// From the host's program to the destination, what the stack holds now.
Turn fromClient(Flow& f, std::span<uint8_t> buf) {
  f.marked->store(false);
  for (size_t i = 0; i < kTurn; ++i) {
    auto n = f.client->Read(buf);
    if (!n) return base::is(n.error(), netstack::errTimeout()) ? Turn::idle : Turn::ended;
    // A full send buffer drops the datagram, as a full link would.
    if (base::Error e = f.remote->send(buf.first(*n))) {
      if (!wouldBlock(e)) return Turn::ended;
      continue;
    }
    if (f.uplink) f.uplink->fetch_add(*n, std::memory_order_relaxed);
  }
  return Turn::more;
}

// Back to the program, what the destination's socket holds now; the socket
// polls readable again while more waits.
Turn fromRemote(Flow& f, std::span<uint8_t> buf) {
  for (size_t i = 0; i < kTurn; ++i) {
    auto n = f.remote->recv(buf);
    if (!n) return wouldBlock(n.error()) ? Turn::idle : Turn::ended;
    if (!f.client->Write(buf.first(*n))) return Turn::ended;
    if (f.downlink) f.downlink->fetch_add(*n, std::memory_order_relaxed);
  }
  return Turn::more;
}

using Flows = std::unordered_map<uint64_t, std::unique_ptr<Flow>>;

}  // namespace

// Shared by the serving thread, the stack's notices and the adopters. Nothing
// calls into the stack while holding mu: the stack's notices take it under
// the stack's own lock.
struct UdpFlows::State {
  explicit State(Socket w) : wake(std::move(w)) {}

  std::mutex mu;
  const Socket wake;  // connected to itself: a datagram on it wakes the poll
  bool woken = false;
  bool ended = false;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::unique_ptr<Flow>>> incoming;
  std::vector<uint64_t> ready;  // flows whose stack side has news

  void wakeLocked() {
    if (woken) return;
    woken = true;
    char one = 1;
    // A full queue already holds a wake-up.
    (void)win::send(wake.get(), &one, 1, 0);
  }

  void mark(uint64_t id) {
    std::lock_guard lock(mu);
    ready.push_back(id);
    wakeLocked();
  }

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    wakeLocked();
  }

  // Takes the flows adopted and the ones marked since the last turn; false
  // once ended.
  bool take(Flows& flows, std::vector<uint64_t>& turn, bool& changed) {
    char drain[16];
    while (win::recv(wake.get(), drain, sizeof drain, 0) >= 0) {
    }
    std::vector<std::pair<uint64_t, std::unique_ptr<Flow>>> adopted;
    {
      std::lock_guard lock(mu);
      woken = false;
      if (ended) return false;
      adopted.swap(incoming);
      turn.insert(turn.end(), ready.begin(), ready.end());
      ready.clear();
    }
    for (auto& [id, flow] : adopted) flows.emplace(id, std::move(flow));
    changed = changed || !adopted.empty();
    return true;
  }

  void serve(Engine& e);
};

void UdpFlows::State::serve(Engine& e) {
  Flows flows;
  std::vector<win::WSAPOLLFD> fds;
  std::vector<uint64_t> ids;  // of fds past the first
  std::vector<uint64_t> turn, again;
  std::vector<uint8_t> buf(kMaxDatagram);
  bool changed = true;
  auto finish = [&](uint64_t id) {
    flows.erase(id);
    changed = true;
  };
  for (;;) {
    if (changed) {
      fds.assign(1, {wake.get(), win::POLLIN, 0});
      ids.clear();
      for (const auto& [id, flow] : flows) {
        fds.push_back({flow->socket, win::POLLIN, 0});
        ids.push_back(id);
      }
      changed = false;
    }
    // A flow that used its whole turn goes on at once.
    // Past a failed poll each new flow is relayed on threads of its own.
    if (win::WSAPoll(fds.data(), static_cast<win::ULONG>(fds.size()), again.empty() ? -1 : 0) < 0) {
      base::Error err = socketError("poll");
      e.log().warning("udp flows of the packet device: " + err.message());
      break;
    }
    turn.swap(again);
    if (!take(flows, turn, changed)) break;
    for (uint64_t id : turn) {
      auto it = flows.find(id);
      if (it == flows.end()) continue;
      Turn t = fromClient(*it->second, buf);
      if (t == Turn::ended) finish(id);
      if (t == Turn::more) again.push_back(id);
    }
    turn.clear();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = flows.find(ids[i - 1]);
      if (it == flows.end()) continue;
      // Level-triggered: what is left shows in the next poll.
      if (fromRemote(*it->second, buf) == Turn::ended) finish(ids[i - 1]);
    }
  }
  std::vector<std::pair<uint64_t, std::unique_ptr<Flow>>> left;
  {
    std::lock_guard lock(mu);
    ended = true;
    left.swap(incoming);
  }
}

std::shared_ptr<UdpFlows> UdpFlows::start(Engine& e) {
  auto wake = openUdpToItself();
  base::Error err = wake ? setBlocking(wake->get(), false) : wake.error();
  if (err) {
    e.log().warning("udp flows of the packet device: wake-up socket: " + err.message());
    return nullptr;
  }
  auto s = std::make_shared<State>(std::move(*wake));
  bool spawned = e.spawn([s, &e] {
    auto link = e.context()->onDone([s] { s->end(); });
    s->serve(e);
  });
  if (!spawned) return nullptr;
  return std::shared_ptr<UdpFlows>(new UdpFlows(s));
}

UdpFlows::~UdpFlows() {
  s_->end();
}

bool UdpFlows::adopt(const std::shared_ptr<netstack::Conn>& client,
                     std::unique_ptr<Datagrams>& remote, const RoutedOutbound& via) {
  uint64_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    if (s_->ended) return false;
    id = s_->nextId++;
  }
  std::weak_ptr<State> weak = s_;
  auto marked = std::make_shared<std::atomic<bool>>(true);
  if (!client->SetReadNotify([weak, id, marked] {
        if (marked->exchange(true)) return;
        if (auto s = weak.lock()) s->mark(id);
      }))
    return false;
  win::SOCKET socket = remote->pollable();
  if (socket == win::INVALID_SOCKET) {
    client->SetReadNotify({});
    return false;
  }
  // Client reads past their deadline return at once.
  client->SetReadDeadline(netstack::TimePoint{});
  auto flow = std::make_unique<Flow>(client, std::move(remote), socket, marked, via);
  {
    std::lock_guard lock(s_->mu);
    if (!s_->ended) {
      s_->incoming.emplace_back(id, std::move(flow));
      s_->ready.push_back(id);
      s_->wakeLocked();
    }
  }
  // Otherwise the engine is stopping: the flow closes here, outside the lock.
  return true;
}

}  // namespace tessaline::proxy
