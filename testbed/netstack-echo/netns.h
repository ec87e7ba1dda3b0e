// Network namespaces made for tests and the testbed, and work run inside them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tessaline::testbed {

// True when this process can make namespaces and TUN devices.
bool canUseNamespaces();

class Netns {
 public:
  // A fresh namespace "tsl-ns-<pid>-<n>", deleted on destruction.
  static base::Result<std::unique_ptr<Netns>> create();
  ~Netns();
  const std::string& name() const { return name_; }
  // Runs fn on a thread that has joined the namespace (sockets made there stay in it).
  base::Error run(const std::function<void()>& fn) const;
  // Runs a shell command inside the namespace; its exit status.
  int exec(const std::string& command) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Joins the calling thread to a named namespace; refuses the initial one.
base::Error enterNetns(const std::string& name);

}  // namespace tessaline::testbed
