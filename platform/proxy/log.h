// The engine's log: typed messages for the file log (access and DNS), and
// the process-wide creator of file-log handlers. Warnings never carry keys,
// user ids or passwords: they name tags, addresses and causes only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/error.h"
#include "platform/proxy/config.h"

namespace tessaline::proxy {

struct AccessMessage {
  std::string from;  // source endpoint
  std::string to;    // "tcp:host:port" or "udp:host:port"
  std::string inboundTag;
  std::string outboundTag;
  bool accepted = true;
  std::string reason;  // why it was rejected
};

struct DnsMessage {
  std::string server;  // the configured address, or "fakedns"
  std::string domain;
  int64_t elapsedMicros = 0;
  std::string error;
  std::string cache;  // "", "cache hit" or "cache optimiste"
};

using LogMessage = std::variant<AccessMessage, DnsMessage>;
using FileLogHandler = std::function<void(const LogMessage&)>;
// Given the configured "access" path, the handler for it.
using FileLogHandlerCreator = std::function<base::Result<FileLogHandler>(const std::string& path)>;

// Set once at process start; an empty creator restores the plain text file
// writer.
void setFileLogHandlerCreator(FileLogHandlerCreator creator);

// The text line the plain writer appends for a message.
std::string formatLogMessage(const LogMessage& m);

class Log {
 public:
  // Makes the file log of the configuration, when it names one.
  static base::Result<std::unique_ptr<Log>> create(const LogConfig& c);
  void access(AccessMessage m) const;
  void dns(DnsMessage m) const;
  void warning(const std::string& text) const;

 private:
  LogConfig config_;
  FileLogHandler file_;
};

}  // namespace tessaline::proxy
