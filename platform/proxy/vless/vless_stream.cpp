#include "platform/proxy/vless/vless_stream.h"

#include "platform/proxy/socket.h"
#include "platform/proxy/vless/header.h"

namespace tessaline::proxy::vless {

base::Result<size_t> ClientStream::read(std::span<uint8_t> buf) {
  if (!answered_) {
    if (base::Error e = readResponse([&](std::span<uint8_t> b) { return readFull(*inner_, b); }))
      return e;
    answered_ = true;
  }
  return inner_->read(buf);
}

base::Error ServerStream::answer(std::span<const uint8_t> data) {
  std::vector<uint8_t> out = encodeResponse();
  out.insert(out.end(), data.begin(), data.end());
  answered_ = true;
  return inner_->writeAll(out);
}

base::Error ServerStream::writeAll(std::span<const uint8_t> data) {
  if (!answered_) return answer(data);
  return inner_->writeAll(data);
}

void ServerStream::closeWrite() {
  if (!answered_) (void)answer({});
  inner_->closeWrite();
}

}  // namespace tessaline::proxy::vless
