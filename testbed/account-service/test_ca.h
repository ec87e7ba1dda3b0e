// A certificate authority made for one run, and the service's leaf
// certificate issued by it, both with keys generated at start.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testbed {

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

struct testCertificates {
  x509Ptr caCert;
  pkeyPtr caKey;
  x509Ptr leafCert;
  pkeyPtr leafKey;

  std::string caPEM() const;
  // Lower-case hex SHA-256 of the leaf's DER: the pin of the service.
  std::string leafPin() const;
  // Writes the CA certificate as PEM (the file clients install as a root).
  base::Error writeCAFile(const std::string& path) const;
  // The leaf and its key as PEM, for a TLS server started by hand
  // (openssl s_server -cert ... -key ...).
  base::Error writeLeafFiles(const std::string& certPath, const std::string& keyPath) const;
};

// A P-256 CA named commonName and a leaf for the given DNS names and IP
// addresses, valid from an hour ago for a day.
base::Result<std::shared_ptr<testCertificates>> makeTestCertificates(
    const std::string& commonName, const std::vector<std::string>& dnsNames,
    const std::vector<std::string>& ipAddresses);

}  // namespace testbed
