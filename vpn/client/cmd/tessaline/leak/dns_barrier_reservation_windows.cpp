/*
 * Holds one port on two loopback addresses, over UDP and TCP, so that DNS queries sent there are
 * swallowed and never answered. Starting opens the datagram sockets, then the listeners, gives
 * each socket a thread and a record, and has the verify operation probe the endpoints against
 * those records before the reservation is handed out. The threads and the shutdown share one stop
 * flag, and the threads are joined before a socket is closed. Sockets must all be added before the
 * threads start, since a record is found by its endpoint's position in the tables.
 */
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"

#include <array>
#include <utility>

#include "base/channel.h"
#include "base/format.h"
#include "base/host_port.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {

// Close wraps this with %w, which lets a caller tell a shutdown that is still running from one
// that ended with close errors.
const base::Error errScopedDNSBarrierShutdownTimeout =
    base::newError("scoped DNS barrier shutdown timed out");

namespace {

// How soon a reader or acceptor sees the shutdown.
constexpr int kTaskSliceMillis = 100;

struct reservedEndpoint {
  const char* network;
  const char* address;
};
// The fail-closed DNS endpoints, in the order every caller relies on.
constexpr std::array<reservedEndpoint, 2> kDatagramEndpoints = {
    {{"udp4", "127.0.0.2"}, {"udp6", "::1"}}};
// The position here is also the index of the listener's record: record(true, 1) belongs to the
// tcp6 row. Sockets are opened by walking this table, which keeps the two in step.
constexpr std::array<reservedEndpoint, 2> kStreamEndpoints = {
    {{"tcp4", "127.0.0.2"}, {"tcp6", "::1"}}};

std::string endpointText(const char* address, int port) {
  return base::joinHostPort(address, std::to_string(port));
}

// Reads the calling thread's last Winsock error, so it must come right after the failed call,
// before another one overwrites it. True sends the loop back to waiting; any other error ends the
// task.
bool transientFailure() {
  int e = win::WSAGetLastError();
  return e == static_cast<int>(win::WSAEWOULDBLOCK) ||
         // A caller that went away before its connection was taken is not the
         // listener's failure.
         e == static_cast<int>(win::WSAECONNABORTED) || e == static_cast<int>(win::WSAECONNRESET);
}

// The record's end, however the task ends.
struct endMark {
  dnsBarrierSocketRecord& record;
  ~endMark() { record.ended(); }
};

// One full slice of waiting: true when s is readable; an empty slice is
// recorded as such.
bool waitTaking(win::SOCKET s, dnsBarrierSocketRecord& record) {
  win::WSAPOLLFD p{s, win::POLLIN, 0};
  int n = win::WSAPoll(&p, 1, kTaskSliceMillis);
  // Only a wait that ran its whole slice counts as idle. A failed poll gives a negative n, which
  // must not pass for evidence that no query arrived.
  if (n == 0) record.waitedIdle();
  return n > 0;
}

void dropDatagrams(win::SOCKET s, const std::atomic<bool>& stopping,
                   dnsBarrierSocketRecord& record) {
  endMark mark{record};
  std::array<char, 4096> buf;
  while (!stopping.load()) {
    if (!waitTaking(s, record)) continue;
    win::SOCKADDR_STORAGE from{};
    int length = sizeof from;
    // Zero counts as success: an empty datagram is taken and recorded like any other.
    if (win::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<win::SOCKADDR*>(&from),
                      &length) >= 0) {
      record.took(reinterpret_cast<const win::SOCKADDR*>(&from), length);
      continue;
    }
    if (!transientFailure()) return;
  }
}

// Each connection is recorded before it is closed, so a probe that sees its
// end finds itself in the record.
void refuseConnections(win::SOCKET s, const std::atomic<bool>& stopping,
                       dnsBarrierSocketRecord& record) {
  endMark mark{record};
  while (!stopping.load()) {
    if (!waitTaking(s, record)) continue;
    win::SOCKADDR_STORAGE peer{};
    int length = sizeof peer;
    // The listener is non-blocking, so if the waiting connection is gone by now, accept fails at
    // once and does not hold the thread past the stop flag.
    win::SOCKET c = win::accept(s, reinterpret_cast<win::SOCKADDR*>(&peer), &length);
    if (c != win::INVALID_SOCKET_WINDOWS) {
      record.took(reinterpret_cast<const win::SOCKADDR*>(&peer), length);
      win::closesocket(c);
      continue;
    }
    if (!transientFailure()) return;
  }
}

// A non-blocking socket bound to the endpoint, listening for a stream one.
base::Result<win::SOCKET> openReserved(const reservedEndpoint& ep, int type, int port) {
  auto addr = socketAddressOf(ep.address, port);
  if (!addr) return base::errorf("listen %s: bad address %s", ep.network, ep.address);
  std::string where = base::sprintf("listen %s %s", ep.network, endpointText(ep.address, port));
  socketHandle s = openSocket(addr->family(), type);
  if (!s.ok()) return base::errorf("%s: socket: %w", where, lastSocketError());
  if (auto err = setNonBlocking(s.get(), true)) return base::errorf("%s: %w", where, err);
  // An endpoint another program already holds normally shows up here, and the failure makes the
  // whole start fail.
  if (win::bind(s.get(), addr->get(), addr->length) != 0) {
    return base::errorf("%s: bind: %w", where, lastSocketError());
  }
  if (type == win::SOCK_STREAM && win::listen(s.get(), win::SOMAXCONN) != 0) {
    return base::errorf("%s: listen: %w", where, lastSocketError());
  }
  // From here the raw socket belongs to the caller, which adds it to the reservation to be closed
  // by runShutdown.
  return s.release();
}

base::Error closeWinsockSocket(win::SOCKET s) {
  // Winsock keeps its last error per thread and this runs on a closer thread, so the error has to
  // be fetched here.
  if (win::closesocket(s) != 0) return lastSocketError();
  return base::Error();
}

}  // namespace

scopedDNSBarrierReservation::scopedDNSBarrierReservation(
    token, std::function<base::Error(win::SOCKET)> closeSocket,
    std::chrono::nanoseconds closeTimeout)
    : closeSocket_(std::move(closeSocket)), closeTimeout_(closeTimeout) {}

// Runs the shutdown on the destroying thread, because shared_from_this gives no reference once the
// last owner is gone. Its error has no one to go to and is dropped.
scopedDNSBarrierReservation::~scopedDNSBarrierReservation() {
  // A started shutdown holds its own reference, so it has finished by now.
  if (!shutdownStarted_.load()) (void)runShutdown(nullptr);
}

void scopedDNSBarrierReservation::startTasks() {
  for (win::SOCKET s : udp_) {
    // Held by pointer, so the reference given to the thread stays valid when the vector grows.
    datagramRecords_.push_back(std::make_unique<dnsBarrierSocketRecord>());
    waiter_.emplace_back(dropDatagrams, s, std::cref(stopping_),
                         std::ref(*datagramRecords_.back()));
  }
  for (win::SOCKET s : tcp_) {
    streamRecords_.push_back(std::make_unique<dnsBarrierSocketRecord>());
    waiter_.emplace_back(refuseConnections, s, std::cref(stopping_),
                         std::ref(*streamRecords_.back()));
  }
}

const dnsBarrierSocketRecord& scopedDNSBarrierReservation::record(bool stream,
                                                                  size_t endpoint) const {
  // The checked at makes a call before startTasks throw, as the vectors are still empty then.
  return *(stream ? streamRecords_ : datagramRecords_).at(endpoint);
}

// Leaves stopping_ alone: the tasks keep dropping datagrams and closing connections, and only
// their records are told to stop.
void scopedDNSBarrierReservation::stopRecording() {
  for (auto& r : datagramRecords_) r->stopRecording();
  for (auto& r : streamRecords_) r->stopRecording();
}

std::shared_ptr<closeProgress> scopedDNSBarrierReservation::startShutdown() {
  // Concurrent callers block until the first one has filled shutdown_, so each gets the same
  // non-null progress.
  std::call_once(shutdownOnce_, [this] {
    shutdown_ = std::make_shared<closeProgress>();
    shutdownStarted_.store(true);
    // The thread is detached and must own the object, which may otherwise be destroyed after a
    // Close that timed out. This needs an object already held by a shared_ptr.
    std::thread([self = shared_from_this(), progress = shutdown_]() mutable {
      self->shutdownErr_ = self->runShutdown(progress.get());
      // The error is stored before finish wakes a waiting Close, and this reference is gone by
      // then too. progress is a separate owner, so it outlives the object.
      self.reset();
      progress->finish();
    }).detach();
  });
  return shutdown_;
}

base::Error scopedDNSBarrierReservation::runShutdown(closeProgress* progress) {
  auto step = [progress] {
    if (progress) progress->advance();
  };
  // The tasks end before their sockets close: a descriptor closed under a
  // waiting task neither wakes it nor stays unused.
  stopping_.store(true);
  // The threads see the flag side by side, so joining four idle ones takes about one 100 ms slice,
  // not four.
  for (auto& t : waiter_) {
    t.join();
    step();
  }
  waiter_.clear();
  // Taking the lists leaves them empty, so a second run would find no thread to join and no socket
  // to close twice.
  std::vector<win::SOCKET> all = std::exchange(udp_, {});
  for (win::SOCKET s : std::exchange(tcp_, {})) all.push_back(s);
  if (all.empty()) return base::Error();
  // Room for one result per socket, so no send fails for lack of space and the loop below can
  // count on all.size() answers.
  base::Channel<base::Error> results(all.size());
  // Declared after results, so these threads are joined before the channel is destroyed. One
  // thread per socket keeps a slow close from delaying the others.
  std::vector<std::jthread> closers;
  for (win::SOCKET s : all) {
    closers.emplace_back([this, s, &results] { results.trySend(closeSocket_(s)); });
  }
  std::vector<base::Error> errs;
  for (size_t i = 0; i < all.size(); ++i) {
    auto r = results.recv();
    step();
    if (r && !isScopedDNSBarrierCloseError(*r)) {
      errs.push_back(base::errorf("close DNS barrier listener: %w", *r));
    }
  }
  return base::join(errs);
}

base::Error scopedDNSBarrierReservation::Close() {
  std::chrono::nanoseconds limit = closeTimeout_;
  if (limit <= std::chrono::nanoseconds::zero()) limit = scopedDNSBarrierCloseLimit;
  std::shared_ptr<closeProgress> done = startShutdown();
  // shutdownErr_ is read only once the shutdown has finished. After a timeout the shutdown goes
  // on, and a later Close waits for the same one.
  if (done->awaitFor(limit)) return shutdownErr_;
  return base::errorf("%w after %s", errScopedDNSBarrierShutdownTimeout,
                      base::durationString(limit));
}

scopedDNSBarrierReservationOps defaultScopedDNSBarrierReservationOps() {
  scopedDNSBarrierReservationOps ops;
  ops.closeSocket = closeWinsockSocket;
  ops.verify = verifyScopedDNSBarrierReservation;
  return ops;
}

base::Result<closablePtr> startScopedDNSBarrierReservation(int port) {
  return startScopedDNSBarrierReservationWith(port, defaultScopedDNSBarrierReservationOps());
}

base::Result<closablePtr> startScopedDNSBarrierReservationWith(
    int port, const scopedDNSBarrierReservationOps& ops) {
  if (port < 1 || port > 65535) return base::errorf("invalid DNS barrier port %d", port);
  if (!ops.closeSocket || !ops.verify) {
    return base::newError("DNS barrier reservation operations are incomplete");
  }
  if (auto err = startWinsock()) return base::wrap("reserve DNS barrier endpoints", err);
  auto r = std::make_shared<scopedDNSBarrierReservation>(scopedDNSBarrierReservation::token{},
                                                         ops.closeSocket, ops.closeTimeout);
  // Works at any stage: before startTasks it only closes the sockets added so far, after a failed
  // verify it ends the tasks as well.
  auto fail = [&r](base::Error err) -> base::Result<closablePtr> {
    if (auto closeErr = r->Close()) {
      return base::join(err, base::errorf("close DNS barrier reservation: %w", closeErr));
    }
    return err;
  };
  auto open = [&](const reservedEndpoint& ep, int type) -> base::Result<win::SOCKET> {
    auto s = openReserved(ep, type, port);
    if (s.ok()) return s;
    return base::errorf("DNS barrier is unsafe because %s is already served: %w",
                        endpointText(ep.address, port), s.error());
  };
  for (const auto& ep : kDatagramEndpoints) {
    auto s = open(ep, win::SOCK_DGRAM);
    if (!s.ok()) return fail(s.error());
    r->addDatagramSocket(*s);
  }
  for (const auto& ep : kStreamEndpoints) {
    auto s = open(ep, win::SOCK_STREAM);
    if (!s.ok()) return fail(s.error());
    r->addListener(*s);
  }
  r->startTasks();
  // The tasks must already be running, because the probes are judged by what those tasks record.
  if (auto err = ops.verify(port, ops.probeLimit, *r)) return fail(err);
  r->stopRecording();
  return closablePtr(std::move(r));
}

base::Error verifyScopedDNSBarrierReservation(int port, std::chrono::nanoseconds limit,
                                              const scopedDNSBarrierReservation& reservation) {
  auto judged = [port](const reservedEndpoint& ep, auto probe) {
    std::string endpoint = endpointText(ep.address, port);
    if (base::Error err = probe(endpoint)) {
      return base::errorf("DNS barrier endpoint %s/%s is not exclusively fail-closed: %w",
                          ep.network, endpoint, err);
    }
    return base::Error();
  };
  // The index picks both the address to probe and the record of the socket opened for it. The
  // first endpoint that fails ends the check.
  for (size_t i = 0; i < kDatagramEndpoints.size(); ++i) {
    base::Error err = judged(kDatagramEndpoints[i], [&](const std::string& endpoint) {
      return probeScopedDNSBarrierUDP(kDatagramEndpoints[i].network, endpoint, limit,
                                      reservation.record(false, i));
    });
    if (err) return err;
  }
  for (size_t i = 0; i < kStreamEndpoints.size(); ++i) {
    base::Error err = judged(kStreamEndpoints[i], [&](const std::string& endpoint) {
      return probeScopedDNSBarrierTCP(kStreamEndpoints[i].network, endpoint, limit,
                                      reservation.record(true, i));
    });
    if (err) return err;
  }
  return base::Error();
}

}  // namespace tessaline
