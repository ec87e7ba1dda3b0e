// A process at its file-descriptor limit, for tests of what a call does
// when it cannot open one more.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tessaline::testbed {

// Lowers the process's descriptor limit and holds every descriptor under it
// but `free` of them; all comes back on destruction.
class descriptorCeiling {
 public:
  explicit descriptorCeiling(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ok_ = ok_ && errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
    for (int i = 0; i < free && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~descriptorCeiling() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  descriptorCeiling(const descriptorCeiling&) = delete;
  descriptorCeiling& operator=(const descriptorCeiling&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool ok_ = false;
};

}  // namespace tessaline::testbed
