// The system certificate stores of the simulated host. The ROOT store is the
// "cert_stores" document of the host state (DER in hex); opening it takes a
// snapshot, so enumeration never sees a change half made.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/wincrypt.h"
#include "platform/winsim/sim_cert_store.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

constexpr const char* kDoc = "cert_stores";
constexpr const char* kRoot = "ROOT";

struct certStore {
  std::vector<std::vector<win::BYTE>> certs;
  std::vector<std::unique_ptr<win::CERT_CONTEXT>> contexts;  // one per certificate
};

bool fromHex(const std::string& s, std::vector<win::BYTE>& out) {
  auto val = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<win::BYTE>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

base::Error sim::installRootCertificates(const std::string& pemFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemFile.c_str(), "rb"), std::fclose);
  if (!f) return base::errorf("open %s: cannot read", pemFile);
  std::vector<std::string> added;
  while (X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) return base::errorf("encode certificate of %s", pemFile);
    added.push_back(base::hexEncode(std::span<const uint8_t>(der, static_cast<size_t>(len))));
    OPENSSL_free(der);
  }
  if (added.empty()) return base::errorf("%s holds no certificate", pemFile);
  return updateState(kDoc, [&](nlohmann::json& doc) -> base::Error {
    if (!doc.is_object()) doc = nlohmann::json::object();
    auto& root = doc[kRoot];
    if (!root.is_array()) root = nlohmann::json::array();
    for (const auto& hex : added) {
      if (std::find(root.begin(), root.end(), hex) == root.end()) root.push_back(hex);
    }
    return base::Error();
  });
}

base::Error sim::clearRootCertificates() {
  return updateState(kDoc, [](nlohmann::json& doc) -> base::Error {
    if (doc.is_object()) doc.erase(kRoot);
    return base::Error();
  });
}

}  // namespace winsim

namespace win {

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY prov, LPCWSTR subsystemProtocol) {
  (void)prov;
  if (subsystemProtocol == nullptr || std::u16string_view(subsystemProtocol) != u"ROOT") {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto store = std::make_unique<winsim::certStore>();
  auto doc = winsim::readState(winsim::kDoc);
  if (doc.ok() && doc->is_object() && doc->contains(winsim::kRoot)) {
    for (const auto& hex : (*doc)[winsim::kRoot]) {
      std::vector<BYTE> der;
      if (hex.is_string() && winsim::fromHex(hex.get<std::string>(), der) && !der.empty()) {
        store->certs.push_back(std::move(der));
      }
    }
  }
  for (auto& der : store->certs) {
    auto ctx = std::make_unique<CERT_CONTEXT>();
    ctx->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    ctx->pbCertEncoded = der.data();
    ctx->cbCertEncoded = static_cast<DWORD>(der.size());
    ctx->hCertStore = store.get();
    store->contexts.push_back(std::move(ctx));
  }
  return store.release();
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
  auto* s = static_cast<winsim::certStore*>(store);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t next = 0;
  if (prev != nullptr) {
    while (next < s->contexts.size() && s->contexts[next].get() != prev) ++next;
    ++next;
  }
  if (next >= s->contexts.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  return s->contexts[next].get();
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  (void)context;  // contexts live with their store
  return TRUE;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
  (void)flags;
  delete static_cast<winsim::certStore*>(store);
  return TRUE;
}

}  // namespace win
