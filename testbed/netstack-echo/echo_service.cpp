#include "testbed/netstack-echo/echo_service.h"

namespace tessaline::testbed {

EchoService::~EchoService() {
  join();
}

void EchoService::join() {
  std::unique_lock lock(workers_->mu);
  workers_->cv.wait(lock, [&] { return workers_->running == 0; });
}

void EchoService::spawn(std::function<void()> fn) {
  auto w = workers_;
  {
    std::lock_guard lock(w->mu);
    ++w->running;
  }
  // Detached, so a long-running service does not pile up finished threads.
  std::thread([w, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(w->mu);
    if (--w->running == 0) w->cv.notify_all();
  }).detach();
}

netstack::ForwarderOptions EchoService::forwarder(std::chrono::nanoseconds udpIdle) {
  netstack::ForwarderOptions f;
  f.tcp = [this](std::shared_ptr<netstack::Conn> c) {
    {
      std::lock_guard lock(mu_);
      seen_.insert("tcp " + c->LocalAddr().String());
    }
    spawn([this, c] { serveTcp(c); });
  };
  f.udp = [this](std::shared_ptr<netstack::Conn> c) {
    {
      std::lock_guard lock(mu_);
      seen_.insert("udp " + c->LocalAddr().String());
    }
    spawn([this, c] { serveUdp(c); });
  };
  f.udpIdleTimeout = udpIdle;
  return f;
}

std::set<std::string> EchoService::destinations() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void EchoService::serveTcp(std::shared_ptr<netstack::Conn> c) {
  bool discard = c->LocalAddr().port == 9;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c->Read(buf);
    if (!n.ok() || *n == 0) break;
    if (!discard && !c->Write(std::span<const uint8_t>(buf.data(), *n)).ok()) break;
  }
  c->CloseWrite();
  c->Close();
}

void EchoService::serveUdp(std::shared_ptr<netstack::Conn> c) {
  bool discard = c->LocalAddr().port == 9;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = c->Read(buf);
    if (!n.ok()) break;
    if (!discard) (void)c->Write(std::span<const uint8_t>(buf.data(), *n));
  }
  c->Close();
}

}  // namespace tessaline::testbed
