// The VLESS headers around a connection's payload: the client's stream reads
// the server's response before the first payload byte, the server's stream
// sends its response with its first write.
#pragma once

#include <memory>

#include "platform/proxy/stream.h"

namespace tessaline::proxy::vless {

class ClientStream final : public Stream {
 public:
  explicit ClientStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override { return inner_->writeAll(data); }
  void closeWrite() override { inner_->closeWrite(); }
  void abort() override { inner_->abort(); }

 private:
  std::unique_ptr<Stream> inner_;
  bool answered_ = false;
};

class ServerStream final : public Stream {
 public:
  explicit ServerStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
  base::Error writeAll(std::span<const uint8_t> data) override;
  void closeWrite() override;
  void abort() override { inner_->abort(); }

 private:
  base::Error answer(std::span<const uint8_t> data);
  std::unique_ptr<Stream> inner_;
  bool answered_ = false;
};

}  // namespace tessaline::proxy::vless
