// The device's log: a level and a prefix on every line.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace wg {

enum class LogLevel { silent = 0, error = 1, verbose = 2 };

struct Logger {
  LogLevel level = LogLevel::error;
  std::string prefix;
  std::function<void(const std::string& line)> sink;

  template <class... A>
  void errorf(const char* fmt, const A&... a) const {
    if (level >= LogLevel::error && sink) sink(prefix + base::sprintf(fmt, a...));
  }
  template <class... A>
  void verbosef(const char* fmt, const A&... a) const {
    if (level >= LogLevel::verbose && sink) sink(prefix + base::sprintf(fmt, a...));
  }
};

// Lines go to the stream, one per call, each ended by a line feed.
Logger newLogger(LogLevel level, std::string prefix, FILE* out = stdout);

}  // namespace wg
