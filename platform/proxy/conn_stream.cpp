/*
 * Each call goes straight to the shared netstack connection, and its result is cut down to what
 * the stream and datagram interfaces return: a write's byte count is dropped, and errors from
 * closing are ignored.
 */
#include "platform/proxy/conn_stream.h"

namespace tessaline::proxy {

base::Result<size_t> ConnStream::read(std::span<uint8_t> buf) {
  return c_->Read(buf);
}

base::Error ConnStream::writeAll(std::span<const uint8_t> data) {
  auto n = c_->Write(data);
  return n.ok() ? base::Error() : n.error();
}

void ConnStream::closeWrite() {
  (void)c_->CloseWrite();
}

void ConnStream::abort() {
  (void)c_->Close();
}

base::Error ConnDatagrams::send(std::span<const uint8_t> payload) {
  auto n = c_->Write(payload);
  return n.ok() ? base::Error() : n.error();
}

base::Result<size_t> ConnDatagrams::recv(std::span<uint8_t> buf) {
  return c_->Read(buf);
}

void ConnDatagrams::abort() {
  (void)c_->Close();
}

}  // namespace tessaline::proxy
