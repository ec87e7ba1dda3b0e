#include "testbed/netstack-echo/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "testbed/topology/child_process.h"

namespace tessaline::testbed {

bool canUseNamespaces() {
  return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0 &&
         runCommand({"ip", "netns", "list"}).ok();
}

base::Result<std::unique_ptr<Netns>> Netns::create() {
  static std::atomic<int> counter{0};
  std::string name = base::sprintf("tsl-ns-%d-%d", int(getpid()), counter.fetch_add(1));
  if (!runCommand({"ip", "netns", "add", name}).ok()) {
    return base::errorf("cannot create namespace %s", name);
  }
  std::unique_ptr<Netns> ns(new Netns(name));
  ns->exec("ip link set lo up");
  return ns;
}

Netns::~Netns() {
  (void)runCommand({"ip", "netns", "del", name_});
}

base::Error enterNetns(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return base::errorf("invalid namespace name %q", name);
  }
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("namespace %s not found", name);
  struct stat target {
  }, initial{};
  bool same = fstat(fd, &target) == 0 && stat("/proc/1/ns/net", &initial) == 0 &&
              target.st_ino == initial.st_ino && target.st_dev == initial.st_dev;
  if (same) {
    close(fd);
    return base::newError("refusing to work in the initial network namespace");
  }
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) return base::errorf("setns %s failed", name);
  return {};
}

base::Error Netns::run(const std::function<void()>& fn) const {
  base::Error err;
  std::thread t([&] {
    err = enterNetns(name_);
    if (!err) fn();
  });
  t.join();
  return err;
}

int Netns::exec(const std::string& command) const {
  auto r = captureCommand({{"sh", "-c", command}, name_});
  return r ? r->exitCode : -1;
}

}  // namespace tessaline::testbed
