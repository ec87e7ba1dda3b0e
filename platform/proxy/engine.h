// What inbounds and outbounds of one instance share: configuration, the
// instance's context (ended by Close), outbounds by tag, routing, DNS, log,
// counters, and the threads it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/proxy/config.h"
#include "platform/proxy/instance.h"
#include "platform/proxy/log.h"
#include "platform/proxy/outbound.h"
#include "platform/proxy/router.h"
#include "platform/proxy/stats.h"
#include "platform/proxy/workers.h"

namespace tessaline::proxy {

class Dns;

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual base::Error start() = 0;
};

struct RoutedOutbound {
  Outbound* outbound = nullptr;
  std::string tag;
  std::atomic<uint64_t>* uplink = nullptr;  // null when not counted
  std::atomic<uint64_t>* downlink = nullptr;
};

class Engine {
 public:
  Engine(Config config, Limits limits);
  ~Engine();

  base::Error build();
  base::Error start();
  base::Error close();

  const Config& config() const { return config_; }
  const Limits& limits() const { return limits_; }
  const base::ContextPtr& context() const { return ctx_; }
  const Log& log() const { return *log_; }
  Stats& stats() { return stats_; }
  Dns* dns() { return dns_.get(); }
  uint32_t pid() const { return pid_; }

  // The outbound for a connection: the first matching rule, else the first
  // outbound.
  RoutedOutbound route(const RouteQuery& q);
  RoutedOutbound outbound(const std::string& tag);

  // Runs fn on a thread of the instance, joined by Close; false when closed.
  bool spawn(std::function<void()> fn);

 private:
  Config config_;
  Limits limits_;
  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<Log> log_;
  Stats stats_;
  std::unique_ptr<Dns> dns_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::vector<RoutedOutbound> routed_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  uint32_t pid_ = 0;

  // Parked threads for a burst of connections as large as the network
  // stack lets through at once: a thread created while hundreds run costs
  // more than the connection's own work. Given back after a quiet while.
  Workers workers_{1024, std::chrono::seconds(10)};
};

// Inbound makers, by protocol.
base::Result<std::unique_ptr<Inbound>> makeSocksInbound(const InboundConfig& c, Engine& e);
// Opens its packet device at once, as the instance is created.
base::Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundConfig& c, Engine& e);

}  // namespace tessaline::proxy
