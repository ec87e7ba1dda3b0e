// The testbed account service of this test process: one service on a
// loopback port whose certificate the simulated host trusts as a system
// root, named by the endpoint override before the client first asks for it,
// and accounts of fresh names for each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "testbed/account-service/account_service.h"
#include "testbed/account-service/test_ca.h"

namespace tessaline::uitest {

class accountServiceOfProcess {
 public:
  // Started at the first call, in the calling thread's namespace.
  static accountServiceOfProcess& get();

  testbed::accountService& service() { return *service_; }
  const std::string& gateway() const { return gateway_; }
  std::shared_ptr<testbed::testCertificates> certificates() const { return certs_; }
  const std::string& caFile() const { return caFile_; }
  // A PEM file of a CA that never issued the service's certificate.
  const std::string& strangerCAFile() const { return strangerCAFile_; }
  // A fresh account name for this process.
  std::string uniqueName(const std::string& stem);

 private:
  accountServiceOfProcess() = default;
  std::unique_ptr<testbed::accountService> service_;
  std::shared_ptr<testbed::testCertificates> certs_;
  std::string gateway_, caFile_, strangerCAFile_;
  std::atomic<int> next_{1};
};

}  // namespace tessaline::uitest
