// Congestion window control of one connection: CUBIC (RFC 9438) or NewReno
// (RFC 5681, RFC 6582). Windows are in bytes; the caller supplies the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace netstack {

enum class CongestionControl { cubic, newReno };

namespace detail {

struct Congestion {
  using Time = std::chrono::steady_clock::time_point;

  CongestionControl algo = CongestionControl::cubic;
  size_t mss = 1;
  size_t cwnd = 0, ssthresh = SIZE_MAX;
  size_t limit = SIZE_MAX;  // the most cwnd may grow to

  // CUBIC's state, in segments and seconds.
  double wMax = 0;      // the window before the last reduction
  double k = 0;         // time to climb back to wMax
  double wEst = 0;      // the Reno-friendly estimate
  double cwndFrac = 0;  // growth below one byte carried over
  bool epochOpen = false;
  Time epochStart{};

  void init(CongestionControl a, size_t segMss, size_t initial, size_t max);
  // New data acknowledged outside recovery; rtt is the smoothed estimate (0 when unknown).
  void onAck(size_t acked, Time now, std::chrono::nanoseconds rtt);
  // Loss found by duplicate acknowledgements, SACK or RACK, with `flight` bytes
  // outstanding: ssthresh is set, cwnd is the caller's for the recovery.
  void onLoss(size_t flight);
  // A retransmission timeout: back to one segment.
  void onTimeout(size_t flight);
  // Recovery ended with `flight` bytes still outstanding.
  void onRecoveryEnd(size_t flight);

 private:
  void cubicAvoidance(size_t acked, Time now, std::chrono::nanoseconds rtt);
  void reduce(size_t flight);
};

}  // namespace detail
}  // namespace netstack
