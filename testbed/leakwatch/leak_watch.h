// The leak watch: captures what a namespace sends out of its physical links
// (AF_PACKET, outgoing packets only, no loopback or TUN), classifies each
// packet and counts the leaks. start() returns once every link is captured,
// which is the ready event a scenario waits for; stop() reads what is still
// queued and the kernel's drop count, and a report with any drop is blind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testbed/leakwatch/classify.h"
#include "testbed/leakwatch/leak_report.h"

namespace tessaline::testbed {

class Topology;

struct LeakWatchOptions {
  std::string netns;                    // empty: the calling thread's
  std::vector<std::string> interfaces;  // empty: every veth of the namespace
  std::vector<AllowedEndpoint> allowed;
  // Destinations whose outgoing packets are also counted one by one
  // (LeakReport::sentTo), allowed or not: a test that must prove nothing
  // reached one host by the physical link.
  std::vector<base::ipAddress> tallied;
  // The kernel's queue for each link's socket; 0 for a large one. A tiny one
  // lets a test force drops.
  int receiveBufferBytes = 0;
};

// Watches a topology's client namespace on each of its physical adapters.
LeakWatchOptions leakWatchOptionsFor(const Topology& topology,
                                     std::vector<AllowedEndpoint> allowed = {});

class LeakWatch {
 public:
  static base::Result<std::unique_ptr<LeakWatch>> start(const LeakWatchOptions& options);
  ~LeakWatch();  // stops
  LeakWatch(const LeakWatch&) = delete;
  LeakWatch& operator=(const LeakWatch&) = delete;

  const std::vector<std::string>& interfaces() const { return names_; }
  // What was seen so far.
  LeakReport snapshot();
  // Waits until done(report) holds, at most limit; whether it held.
  bool waitUntil(const std::function<bool(const LeakReport&)>& done,
                 std::chrono::milliseconds limit);
  // Reads what is queued, then the drop counts; the final report. Safe twice.
  LeakReport stop();
  // While held the watch reads nothing, so the kernel's queue fills; returns
  // once the reader has parked. For proving that drops blind the report.
  void holdReads(bool hold);

 private:
  struct Link {
    int fd = -1;
    std::string name;
  };
  LeakWatch() = default;
  base::Error open(const LeakWatchOptions& options);
  void run();
  bool readLink(const Link& link);
  void collectStatisticsLocked();

  std::vector<Link> links_;
  std::vector<std::string> names_;
  std::vector<AllowedEndpoint> allowed_;
  std::vector<base::ipAddress> tallied_;
  int wakeFd_ = -1;
  std::mutex stopMu_;  // one stop at a time
  std::mutex mu_;
  std::condition_variable cv_;
  LeakReport report_;
  uint64_t read_ = 0;  // by the reader thread, then by stop() after the join
  bool stopping_ = false, held_ = false, parked_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace tessaline::testbed
