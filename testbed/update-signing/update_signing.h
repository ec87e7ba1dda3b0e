// Signing update executables as their publisher does: the signature block
// of the simulated host (platform/winsim/code_signature.h) over the file's
// bytes, its version and its update platform.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace testbed {

using signingKey = std::shared_ptr<EVP_PKEY>;

// An Ed25519 private key from a PEM file.
base::Result<signingKey> loadSigningKey(const std::string& pemPath);
// The test publisher's key (checked in beside this file).
base::Result<signingKey> testPublisherKey();
// A fresh key: another publisher.
signingKey newSigningKey();
// The pin of a key: the SHA-256 of its certificate, lower-case hex.
std::string publisherPin(const signingKey& key);

// The file's bytes, any earlier signature dropped, signed for version and platform.
base::Result<std::string> signRelease(std::string_view file, const signingKey& key,
                                      std::string_view version, std::string_view platform);
// Signs the file at path in place (through a temporary file beside it).
base::Error signFileInPlace(const std::string& path, const signingKey& key,
                            std::string_view version, std::string_view platform);

}  // namespace testbed
