// A display with a notification area for the tray suites: Xvfb and trayer,
// started as children that die with the test process and stopped by pid
// however the test ends.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tessaline::uitest {

class trayHost {
 public:
  trayHost() = default;
  ~trayHost();
  trayHost(const trayHost&) = delete;
  trayHost& operator=(const trayHost&) = delete;

  // Starts Xvfb on a free display and trayer on it; DISPLAY names it after.
  base::Error start();
  void stop();
  const std::string& display() const { return display_; }

 private:
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::string display_;
};

}  // namespace tessaline::uitest
