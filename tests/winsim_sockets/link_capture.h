// Every IP packet that crosses one link, in either direction, as seen by a
// packet socket of the calling thread's namespace.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace socktest {

class LinkCapture {
 public:
  static base::Result<std::unique_ptr<LinkCapture>> open(const std::string& linkName);
  ~LinkCapture();
  LinkCapture(const LinkCapture&) = delete;
  LinkCapture& operator=(const LinkCapture&) = delete;

  // The destination addresses of the packets seen since the capture opened,
  // up to and including the first one to marker; an error when none to marker
  // came within limit.
  base::Result<std::vector<std::string>> destinationsUntil(const std::string& marker,
                                                           std::chrono::milliseconds limit);

 private:
  explicit LinkCapture(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace socktest
