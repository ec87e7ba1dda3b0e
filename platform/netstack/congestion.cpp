#include "platform/netstack/congestion.h"

#include <algorithm>
#include <cmath>

namespace netstack::detail {
namespace {

constexpr double kC = 0.4;     // RFC 9438 5.1
constexpr double kBeta = 0.7;  // multiplicative decrease
// The Reno-friendly region's additive increase that matches Reno's average rate.
constexpr double kAlpha = 3 * (1 - kBeta) / (1 + kBeta);

}  // namespace

void Congestion::init(CongestionControl a, size_t segMss, size_t initial, size_t max) {
  algo = a;
  mss = std::max<size_t>(segMss, 1);
  cwnd = initial;
  ssthresh = SIZE_MAX;
  limit = max;
  wMax = k = wEst = cwndFrac = 0;
  epochOpen = false;
}

void Congestion::onAck(size_t acked, Time now, std::chrono::nanoseconds rtt) {
  if (cwnd < ssthresh) {
    // Appropriate byte counting (RFC 3465) with L = 2 segments.
    cwnd += std::min(acked, 2 * mss);
  } else if (algo == CongestionControl::newReno) {
    // One segment per window acknowledged, counted in bytes (RFC 3465), so
    // delayed acknowledgements do not halve the growth.
    double grown = double(mss) * double(acked) / double(std::max<size_t>(cwnd, 1)) + cwndFrac;
    size_t whole = size_t(grown);
    cwndFrac = grown - double(whole);
    cwnd += whole;
  } else {
    cubicAvoidance(acked, now, rtt);
  }
  cwnd = std::min(cwnd, limit);
}

void Congestion::cubicAvoidance(size_t acked, Time now, std::chrono::nanoseconds rtt) {
  double w = double(cwnd) / double(mss);
  if (!epochOpen) {
    epochOpen = true;
    epochStart = now;
    // No reduction yet (slow start ended at ssthresh): the plateau is here.
    if (wMax <= 0) wMax = w;
    k = std::cbrt((wMax - w) / kC);
    wEst = w;
    cwndFrac = 0;
  }
  double segs = double(acked) / double(mss);
  double t = std::chrono::duration<double>(now - epochStart).count();
  double r = std::chrono::duration<double>(rtt).count();
  auto cubic = [&](double at) { return kC * std::pow(at - k, 3) + wMax; };
  wEst += (wEst < wMax ? kAlpha : 1.0) * segs / w;
  double next;
  if (cubic(t) < wEst) {
    next = wEst;  // Reno-friendly region: at least as fast as Reno would be
  } else {
    double target = std::clamp(cubic(t + r), w, 1.5 * w);
    next = w + (target - w) * segs / w;
  }
  double grown = (next - w) * double(mss) + cwndFrac;
  if (grown <= 0) return;
  size_t whole = size_t(grown);
  cwndFrac = grown - double(whole);
  cwnd += whole;
}

void Congestion::reduce(size_t flight) {
  double w = double(cwnd) / double(mss);
  // Fast convergence: a flow losing below its last plateau leaves room to newcomers.
  wMax = (algo == CongestionControl::cubic && w < wMax) ? w * (1 + kBeta) / 2 : w;
  double beta = algo == CongestionControl::cubic ? kBeta : 0.5;
  ssthresh = std::max(size_t(double(flight) * beta), 2 * mss);
  epochOpen = false;
}

void Congestion::onLoss(size_t flight) {
  reduce(flight);
}

void Congestion::onTimeout(size_t flight) {
  reduce(flight);
  cwnd = mss;
}

void Congestion::onRecoveryEnd(size_t flight) {
  cwnd = std::max(std::min(ssthresh, flight + mss), 2 * mss);
  epochOpen = false;
}

}  // namespace netstack::detail
