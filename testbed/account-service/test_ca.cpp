#include "testbed/account-service/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "base/format.h"
#include "base/hex.h"

namespace testbed {

namespace {

base::Error sslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  ERR_error_string_n(code, buf, sizeof buf);
  return base::errorf("%s: %s", what, buf);
}

pkeyPtr newKey() {
  return pkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

base::Result<x509Ptr> newCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                              EVP_PKEY* issuerKey, bool isCA,
                              const std::vector<std::string>& sans) {
  x509Ptr cert(X509_new());
  if (!cert) return sslError("X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("RAND_bytes");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tessaline testbed"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  bool ok = true;
  if (isCA) {
    ok = ok && addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExt(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const auto& s : sans) alt += (alt.empty() ? "" : ",") + s;
    if (!alt.empty()) ok = ok && addExt(cert.get(), issuerCert, NID_subject_alt_name, alt);
  }
  ok = ok && addExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (!ok) return sslError("adding certificate extension");
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return sslError("X509_sign");
  return cert;
}

}  // namespace

base::Result<std::shared_ptr<testCertificates>> makeTestCertificates(
    const std::string& commonName, const std::vector<std::string>& dnsNames,
    const std::vector<std::string>& ipAddresses) {
  auto out = std::make_shared<testCertificates>();
  out->caKey = newKey();
  out->leafKey = newKey();
  if (!out->caKey || !out->leafKey) return sslError("generating key");
  auto ca = newCert(out->caKey.get(), commonName + " CA", nullptr, out->caKey.get(), true, {});
  if (!ca.ok()) return ca.error();
  out->caCert = std::move(*ca);
  std::vector<std::string> sans;
  for (const auto& d : dnsNames) sans.push_back("DNS:" + d);
  for (const auto& ip : ipAddresses) sans.push_back("IP:" + ip);
  auto leaf = newCert(out->leafKey.get(), dnsNames.empty() ? commonName : dnsNames.front(),
                      out->caCert.get(), out->caKey.get(), false, sans);
  if (!leaf.ok()) return leaf.error();
  out->leafCert = std::move(*leaf);
  return out;
}

std::string testCertificates::caPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, caCert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string testCertificates::leafPin() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(leafCert.get(), &der);
  std::string hex = base::sha256Hex(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return hex;
}

base::Error testCertificates::writeCAFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caPEM();
  out.close();
  if (!out) return base::errorf("writing %s failed", path);
  return {};
}

base::Error testCertificates::writeLeafFiles(const std::string& certPath,
                                             const std::string& keyPath) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new_file(certPath.c_str(), "wb"), BIO_free);
  if (!cert || PEM_write_bio_X509(cert.get(), leafCert.get()) != 1) {
    return base::errorf("writing %s failed", certPath);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_file(keyPath.c_str(), "wb"), BIO_free);
  if (!key || PEM_write_bio_PrivateKey(key.get(), leafKey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return base::errorf("writing %s failed", keyPath);
  }
  return {};
}

}  // namespace testbed
