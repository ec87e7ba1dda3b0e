// The device's UDP side on Winsock: an IPv4 and an IPv6 socket on one port,
// each receive taking every datagram that is waiting, up to the batch.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/wg/bind.h"

namespace tessaline {

std::shared_ptr<wg::Bind> newWinsockBind(size_t batchSize);

}  // namespace tessaline
