#include "platform/wg/netstack_tun.h"

#include <vector>

namespace wg {
namespace {

class NetstackTun final : public Tun {
 public:
  explicit NetstackTun(std::shared_ptr<netstack::TunDevice> s) : s_(std::move(s)) {}

  base::Result<size_t> read(PacketBuf* bufs, size_t count, size_t offset) override {
    std::vector<std::span<uint8_t>> spans(count);
    std::vector<size_t> sizes(count);
    for (size_t i = 0; i < count; ++i) spans[i] = {bufs[i].data, bufs[i].capacity};
    auto n = s_->Read(spans, sizes, offset);
    if (!n) return n.error();
    for (size_t i = 0; i < *n; ++i) bufs[i].size = sizes[i];
    return *n;
  }

  base::Error write(const PacketBuf* bufs, size_t count, size_t offset) override {
    std::vector<std::span<const uint8_t>> spans(count);
    for (size_t i = 0; i < count; ++i) spans[i] = {bufs[i].data, offset + bufs[i].size};
    auto n = s_->Write(spans, offset);
    return n.ok() ? base::Error() : n.error();
  }

  int mtu() const override { return static_cast<int>(s_->MTU()); }
  size_t batchSize() const override { return s_->BatchSize(); }
  base::Error close() override { return s_->Close(); }

 private:
  std::shared_ptr<netstack::TunDevice> s_;
};

}  // namespace

std::shared_ptr<Tun> netstackTun(std::shared_ptr<netstack::TunDevice> stack) {
  return std::make_shared<NetstackTun>(std::move(stack));
}

}  // namespace wg
