// Busy loops at the lowest priority, several on each core this process may
// run on (a pinned run keeps them off the cores it leaves out). They are
// killed and reaped when the load goes, whatever the test's outcome, and die
// with the test process if it is killed first.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace restest {

class busyLoad {
 public:
  explicit busyLoad(int perCore) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const pid_t parent = ::getpid();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      for (int i = 0; i < perCore; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) spin(cpu, parent);
        if (pid > 0) pids_.push_back(pid);
      }
    }
  }
  ~busyLoad() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  busyLoad(const busyLoad&) = delete;
  busyLoad& operator=(const busyLoad&) = delete;

  size_t size() const { return pids_.size(); }

 private:
  // Only async-signal-safe calls: the child of a threaded process.
  [[noreturn]] static void spin(int cpu, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    ::setpriority(PRIO_PROCESS, 0, 19);
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
  }

  std::vector<pid_t> pids_;
};

// The calling thread, and every thread it starts while this lives, in the
// lowest scheduling class: served only when the load leaves a core free.
class lastServed {
 public:
  lastServed() {
    ok_ = ::pthread_getschedparam(::pthread_self(), &policy_, &param_) == 0;
    sched_param idle{};
    ok_ = ok_ && ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle) == 0;
  }
  ~lastServed() {
    if (ok_) ::pthread_setschedparam(::pthread_self(), policy_, &param_);
  }
  lastServed(const lastServed&) = delete;
  lastServed& operator=(const lastServed&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

}  // namespace restest
