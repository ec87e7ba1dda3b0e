// Alerts: a failure carries the alert it owes the peer, and a peer's alert
// arrives as an error naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tessaline::proxy::tls13 {

enum class alert : uint8_t {
  closeNotify = 0,
  unexpectedMessage = 10,
  badRecordMac = 20,
  recordOverflow = 22,
  handshakeFailure = 40,
  badCertificate = 42,
  certificateUnknown = 46,
  illegalParameter = 47,
  decodeError = 50,
  decryptError = 51,
  protocolVersion = 70,
  internalError = 80,
  missingExtension = 109,
  unsupportedExtension = 110,
  noApplicationProtocol = 120,
};

// A failure of ours that tells the peer `code` before closing.
base::Error alertError(alert code, std::string message);
base::Error alertError(alert code, std::string message, const base::Error& cause);
// The alert a failure owes the peer; nullopt for one that owes none (a
// broken transport, the peer's own alert).
std::optional<alert> alertOf(const base::Error& err);

// An alert the peer sent (close_notify never reaches here as an error).
const base::Error& errPeerAlert();
base::Error peerAlert(uint8_t code);
std::string alertName(uint8_t code);

}  // namespace tessaline::proxy::tls13
