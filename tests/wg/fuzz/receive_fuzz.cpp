// libFuzzer target: arbitrary datagrams into the device's receive path, and arbitrary text into
// its configuration interface.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/wg/device.h"

namespace {

// Hands one datagram at a time to the device and waits until it asks for the next one.
class FeedBind : public wg::Bind {
 public:
  base::Result<uint16_t> open(uint16_t) override { return uint16_t(51820); }
  base::Result<uint16_t> reopen(uint16_t port) override { return port; }
  base::Error setMark(uint32_t) override { return base::Error(); }
  base::Error close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }
  base::Result<size_t> receive(wg::Datagram* msgs, size_t) override {
    std::unique_lock lock(mu_);
    processed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return have_ || closed_; });
    if (closed_) return base::newError("closed");
    size_t n = std::min(pending_.size(), msgs[0].capacity);
    std::memcpy(msgs[0].data, pending_.data(), n);
    msgs[0].size = n;
    auto ep = wg::parseEndpoint("192.0.2.1:1234");
    msgs[0].from = *ep;
    have_ = false;
    return size_t(1);
  }
  base::Error send(const wg::Datagram*, size_t, const wg::Endpoint&) override {
    return base::Error();
  }
  size_t batchSize() const override { return 1; }
  std::string typeName() const override { return "feed"; }
  void feed(const uint8_t* data, size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return processed_; });
    pending_.assign(data, data + size);
    have_ = true;
    processed_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return processed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;
  bool have_ = false, processed_ = false, closed_ = false;
};

class NullTun : public wg::Tun {
 public:
  base::Result<size_t> read(wg::PacketBuf*, size_t, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::newError("closed");
  }
  base::Error write(const wg::PacketBuf*, size_t, size_t) override { return base::Error(); }
  int mtu() const override { return 1420; }
  size_t batchSize() const override { return 1; }
  base::Error close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Fixture {
  std::shared_ptr<FeedBind> bind = std::make_shared<FeedBind>();
  wg::Device dev{std::make_shared<NullTun>(), bind, wg::Logger{}};
  Fixture() {
    wg::Key peer = wg::publicKey(wg::generatePrivateKey());
    (void)dev.IpcSet("private_key=" + wg::toHex(wg::generatePrivateKey()) + "\npublic_key=" +
                     wg::toHex(peer) + "\nendpoint=192.0.2.1:1234\nallowed_ip=10.0.0.0/8\n");
    (void)dev.Up();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size > 0 && data[0] == 'T') {
    // Configuration text that names no key material of its own keeps the device usable.
    (void)f->dev.IpcGet();
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find("private_key") == std::string::npos &&
        text.find("replace_peers") == std::string::npos &&
        text.find("listen_port") == std::string::npos)
      (void)f->dev.IpcSet(text);
    return 0;
  }
  f->bind->feed(data, size);
  return 0;
}
