// An instance of the proxy engine: made from a loaded configuration (not
// started), started once, closed once; Close ends every listener, socket,
// connection and thread the instance made, also after a failed or no start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/proxy/config.h"

namespace tessaline::proxy {

struct Limits {
  std::chrono::milliseconds handshake{10000};  // an inbound's greeting and request
  std::chrono::milliseconds dial{12000};       // an outbound's connection
  std::chrono::milliseconds dnsQuery{4000};    // one query to one server
  std::chrono::milliseconds sniff{300};        // the wait for first bytes
  std::chrono::milliseconds udpIdle{60000};    // a packet device's UDP flow left quiet
};

class Engine;

class Instance {
 public:
  static base::Result<std::unique_ptr<Instance>> create(Config config, Limits limits = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  base::Error start();
  base::Error close();
  // A statistics counter by name; nullopt when statistics are off or there
  // is no such counter.
  std::optional<uint64_t> counter(const std::string& name) const;

 private:
  explicit Instance(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

// Loads the document and creates the instance from it.
base::Result<std::unique_ptr<Instance>> createFromJson(std::string_view document,
                                                       Limits limits = {});

}  // namespace tessaline::proxy
