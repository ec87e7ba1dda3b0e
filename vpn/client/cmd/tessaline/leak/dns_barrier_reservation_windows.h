// Port 53 of the fail-closed DNS endpoints (127.0.0.2 and ::1), held so that
// no other program can answer there while the DNS barrier may be in place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/win/winsock2.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/close_progress.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_socket_record_windows.h"

namespace tessaline {

// "scoped DNS barrier shutdown timed out"
extern const base::Error errScopedDNSBarrierShutdownTimeout;

inline constexpr std::chrono::milliseconds scopedDNSBarrierProbeLimit{150};
inline constexpr std::chrono::seconds scopedDNSBarrierCloseLimit{2};

// Callers use nothing but Close.
base::Result<closablePtr> startScopedDNSBarrierReservation(int port);

class scopedDNSBarrierReservation;

// What a reservation is made with; the defaults are the real ones.
struct scopedDNSBarrierReservationOps {
  std::chrono::nanoseconds probeLimit = scopedDNSBarrierProbeLimit;
  // Zero or negative: scopedDNSBarrierCloseLimit.
  std::chrono::nanoseconds closeTimeout{0};
  // Closes one of the reservation's own sockets.
  std::function<base::Error(win::SOCKET)> closeSocket;
  std::function<base::Error(int port, std::chrono::nanoseconds limit,
                            const scopedDNSBarrierReservation& reservation)>
      verify;
};
scopedDNSBarrierReservationOps defaultScopedDNSBarrierReservationOps();
base::Result<closablePtr> startScopedDNSBarrierReservationWith(
    int port, const scopedDNSBarrierReservationOps& ops);

// Proves each endpoint fail-closed: every probe's query was taken by the
// reservation's own socket (a connection closed by it) and nothing answered.
base::Error verifyScopedDNSBarrierReservation(int port, std::chrono::nanoseconds limit,
                                              const scopedDNSBarrierReservation& reservation);
// limit bounds the connect and the query's write. The verdict waits for what
// ours, the record of the endpoint's own socket, saw, however late its task
// runs: the query taken by it, or two of its waits begun after the query went
// out that found nothing, which leave the query to another socket.
base::Error probeScopedDNSBarrierUDP(const std::string& network, const std::string& endpoint,
                                     std::chrono::nanoseconds limit,
                                     const dnsBarrierSocketRecord& ours);
base::Error probeScopedDNSBarrierTCP(const std::string& network, const std::string& endpoint,
                                     std::chrono::nanoseconds limit,
                                     const dnsBarrierSocketRecord& ours);

// The ordinary ends of a socket: no error, a socket already closed, a reset,
// an abort. A read of no bytes is the end of a stream and never an error here.
bool isScopedDNSBarrierCloseError(const base::Error& err);

// Holds the four sockets; every datagram is dropped and every connection
// closed at once. Close may be called any number of times from any thread; it
// starts one shutdown and waits for it until closeTimeout passes with no task
// ended and no socket closed. Dropped without a Close, it shuts down on the
// spot.
class scopedDNSBarrierReservation
    : public closable,
      public std::enable_shared_from_this<scopedDNSBarrierReservation> {
 public:
  struct token {
    explicit token() = default;
  };
  scopedDNSBarrierReservation(token, std::function<base::Error(win::SOCKET)> closeSocket,
                              std::chrono::nanoseconds closeTimeout);
  ~scopedDNSBarrierReservation() override;
  scopedDNSBarrierReservation(const scopedDNSBarrierReservation&) = delete;
  scopedDNSBarrierReservation& operator=(const scopedDNSBarrierReservation&) = delete;

  base::Error Close() override;
  // The same shutdown for every call; the first call starts it on a task of
  // its own.
  std::shared_ptr<closeProgress> startShutdown();
  // Ends the reader and acceptor tasks, then closes every socket; each task
  // ended and socket closed is a step of progress (when given).
  base::Error runShutdown(closeProgress* progress);

  // Start only: sockets in endpoint order, then the tasks once all are open.
  void addDatagramSocket(win::SOCKET s) { udp_.push_back(s); }
  void addListener(win::SOCKET s) { tcp_.push_back(s); }
  void startTasks();
  // What the task of a socket (endpoint order) took; valid from startTasks.
  const dnsBarrierSocketRecord& record(bool stream, size_t endpoint) const;
  void stopRecording();

 private:
  const std::function<base::Error(win::SOCKET)> closeSocket_;
  const std::chrono::nanoseconds closeTimeout_;
  std::vector<win::SOCKET> udp_;
  std::vector<win::SOCKET> tcp_;
  std::vector<std::unique_ptr<dnsBarrierSocketRecord>> datagramRecords_;
  std::vector<std::unique_ptr<dnsBarrierSocketRecord>> streamRecords_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> waiter_;
  std::once_flag shutdownOnce_;
  std::atomic<bool> shutdownStarted_{false};
  std::shared_ptr<closeProgress> shutdown_;
  base::Error shutdownErr_;
};

}  // namespace tessaline
