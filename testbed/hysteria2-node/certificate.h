// The node's identity: a self-signed ECDSA P-256 certificate made at start,
// so every run has its own pin.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <string>

#include "base/error.h"

namespace hy2node {

struct certificate {
  gnutls_certificate_credentials_t cred = nullptr;
  std::string sha256;  // of the DER, lower-case hexadecimal
  std::string pem;
  certificate() = default;
  certificate(const certificate&) = delete;
  certificate& operator=(const certificate&) = delete;
  certificate(certificate&& o) noexcept : cred(o.cred), sha256(o.sha256), pem(o.pem) {
    o.cred = nullptr;
  }
  ~certificate() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

base::Result<certificate> makeCertificate(const std::string& name);
// The identity kept in file (certificate and key, PEM): read when the file
// exists, else made and written there, so a restarted node keeps its pin.
base::Result<certificate> keptCertificate(const std::string& name, const std::string& file);

}  // namespace hy2node
