// The ROOT store of the simulated host: what is installed in the host state
// comes back as encoded certificates, one snapshot per open.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/win/wincrypt.h"
#include "platform/winsim/sim_cert_store.h"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate written as PEM.
void writeCertificate(const fs::path& file, const char* name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(file.c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

int count(win::HCERTSTORE store) {
  int n = 0;
  for (win::PCCERT_CONTEXT c = nullptr; (c = win::CertEnumCertificatesInStore(store, c));) {
    EXPECT_GT(c->cbCertEncoded, 0u);
    EXPECT_EQ(c->pbCertEncoded[0], 0x30);  // a DER SEQUENCE
    ++n;
  }
  EXPECT_EQ(win::GetLastError(), win::CRYPT_E_NOT_FOUND);
  return n;
}

TEST(CertStore, RootStoreHoldsWhatTheHostInstalled) {
  std::string tmpl = (fs::temp_directory_path() / "winsim-certs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  ::setenv("TESSALINE_WINSIM_DIR", (dir / "host").c_str(), 1);
  writeCertificate(dir / "a.pem", "root a");
  writeCertificate(dir / "b.pem", "root b");

  win::HCERTSTORE empty = win::CertOpenSystemStoreW(0, u"ROOT");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(count(empty), 0);
  ASSERT_FALSE(winsim::sim::installRootCertificates((dir / "a.pem").string()));
  EXPECT_EQ(count(empty), 0);  // a snapshot taken at open
  win::CertCloseStore(empty, 0);

  ASSERT_FALSE(winsim::sim::installRootCertificates((dir / "a.pem").string()));  // once only
  ASSERT_FALSE(winsim::sim::installRootCertificates((dir / "b.pem").string()));
  win::HCERTSTORE roots = win::CertOpenSystemStoreW(0, u"ROOT");
  EXPECT_EQ(count(roots), 2);
  win::CertCloseStore(roots, 0);

  EXPECT_EQ(win::CertOpenSystemStoreW(0, u"MY"), nullptr);
  EXPECT_TRUE(winsim::sim::installRootCertificates((dir / "missing.pem").string()));
  ASSERT_FALSE(winsim::sim::clearRootCertificates());
  roots = win::CertOpenSystemStoreW(0, u"ROOT");
  EXPECT_EQ(count(roots), 0);
  win::CertCloseStore(roots, 0);
  fs::remove_all(dir);
}

}  // namespace
