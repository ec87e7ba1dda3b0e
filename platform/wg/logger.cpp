#include "platform/wg/logger.h"

#include <mutex>

namespace wg {

Logger newLogger(LogLevel level, std::string prefix, FILE* out) {
  Logger l;
  l.level = level;
  l.prefix = std::move(prefix);
  auto mu = std::make_shared<std::mutex>();
  l.sink = [out, mu](const std::string& line) {
    std::lock_guard lock(*mu);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  };
  return l;
}

}  // namespace wg
