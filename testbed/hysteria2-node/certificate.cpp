#include "testbed/hysteria2-node/certificate.h"

#include <gnutls/crypto.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/hex.h"

namespace hy2node {
namespace {

base::Error tlsError(const char* what, int rv) {
  return base::newError(std::string(what) + ": " + gnutls_strerror(rv));
}

struct keyPair {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~keyPair() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

base::Error fill(keyPair& k, const std::string& name) {
  int rv = gnutls_x509_privkey_init(&k.key);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(k.key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv != 0) return tlsError("key", rv);
  if ((rv = gnutls_x509_crt_init(&k.crt)) != 0) return tlsError("certificate", rv);
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  time_t now = time(nullptr);
  if ((rv = gnutls_x509_crt_set_version(k.crt, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(k.crt, serial, sizeof serial)) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(k.crt, now - 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(k.crt, now + 30 * 86400)) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(k.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          static_cast<unsigned>(name.size()))) != 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(k.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_SET)) != 0 ||
      (rv = gnutls_x509_crt_set_key(k.crt, k.key)) != 0 ||
      (rv = gnutls_x509_crt_sign2(k.crt, k.crt, k.key, GNUTLS_DIG_SHA256, 0)) != 0)
    return tlsError("certificate", rv);
  return {};
}

base::Result<certificate> fromPair(keyPair& k, std::string keyPem) {
  certificate c;
  gnutls_datum_t der{}, pem{};
  int rv = gnutls_x509_crt_export2(k.crt, GNUTLS_X509_FMT_DER, &der);
  if (rv != 0) return tlsError("export", rv);
  c.sha256 = base::sha256Hex(std::span<const uint8_t>(der.data, der.size));
  gnutls_free(der.data);
  if ((rv = gnutls_x509_crt_export2(k.crt, GNUTLS_X509_FMT_PEM, &pem)) != 0)
    return tlsError("export", rv);
  c.pem.assign(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  c.pem += keyPem;
  if ((rv = gnutls_certificate_allocate_credentials(&c.cred)) != 0 ||
      (rv = gnutls_certificate_set_x509_key(c.cred, &k.crt, 1, k.key)) != 0)
    return tlsError("credentials", rv);
  return c;
}

}  // namespace

base::Result<certificate> makeCertificate(const std::string& name) {
  keyPair k;
  if (base::Error e = fill(k, name)) return e;
  gnutls_datum_t pem{};
  if (int rv = gnutls_x509_privkey_export2(k.key, GNUTLS_X509_FMT_PEM, &pem); rv != 0)
    return tlsError("key export", rv);
  std::string keyPem(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  return fromPair(k, keyPem);
}

base::Result<certificate> keptCertificate(const std::string& name, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    auto made = makeCertificate(name);
    if (!made) return made;
    std::ofstream out(file, std::ios::trunc);
    out << made->pem;
    if (!out) return base::newError("cannot write " + file);
    return made;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string pemText = text.str();
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pemText.data()),
                   static_cast<unsigned>(pemText.size())};
  keyPair k;
  int rv = gnutls_x509_crt_init(&k.crt);
  if (rv == 0) rv = gnutls_x509_crt_import(k.crt, &d, GNUTLS_X509_FMT_PEM);
  if (rv == 0) rv = gnutls_x509_privkey_init(&k.key);
  if (rv == 0) rv = gnutls_x509_privkey_import(k.key, &d, GNUTLS_X509_FMT_PEM);
  if (rv != 0) return tlsError(file.c_str(), rv);
  size_t keyAt = pemText.find("-----BEGIN", pemText.find("-----END"));
  return fromPair(k, keyAt == std::string::npos ? "" : pemText.substr(keyAt));
}

}  // namespace hy2node
