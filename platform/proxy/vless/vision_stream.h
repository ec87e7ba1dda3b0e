// A stream carrying Vision blocks: writes are padded while the padder says
// so, reads are unpadded.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/proxy/stream.h"
#include "platform/proxy/vless/vision.h"

namespace tessaline::proxy::vless {

class VisionStream final : public Stream {
 public:
  VisionStream(std::unique_ptr<Stream> inner, const Uuid& user, RandomFill random);
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override;
  void closeWrite() override { inner_->closeWrite(); }
  void abort() override { inner_->abort(); }

 private:
  std::unique_ptr<Stream> inner_;
  VisionPadder padder_;      // the writing thread's
  VisionUnpadder unpadder_;  // the reading thread's
  std::vector<uint8_t> wire_;
  std::vector<uint8_t> ready_;
  size_t readyAt_ = 0;
  bool ended_ = false;
};

}  // namespace tessaline::proxy::vless
