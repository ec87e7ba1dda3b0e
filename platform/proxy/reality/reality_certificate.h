// The certificate that proves a REALITY server: a fresh Ed25519 leaf whose
// signature field is HMAC-SHA512(auth key, its public key) instead of a
// signature, so only a holder of the auth key can make one.
#pragma once

#include <span>

#include "base/error.h"
#include "platform/proxy/reality/reality_auth.h"
#include "platform/proxy/tls13/server.h"

namespace tessaline::proxy::reality {

// "REALITY authentication failed": the server is not the one the key names
// (most likely the real site answered).
const base::Error& errAuthenticationFailed();

// The client's judgement of the leaf (DER); nil when it proves the server.
base::Error checkServerCertificate(const key32& authKey, std::span<const uint8_t> leafDer);

// A leaf and its key for one connection, as the server half sends it.
base::Result<tls13::serverIdentity> makeServerIdentity(const key32& authKey);

}  // namespace tessaline::proxy::reality
