// The system certificate stores: the trusted roots ("ROOT") and their
// encoded certificates, and certificate thumbprints.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;  // DER
  DWORD cbCertEncoded;
  void* pCertInfo;  // not filled in
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// A snapshot of the named store of the current user and the machine; only
// "ROOT" is known. Null with ERROR_FILE_NOT_FOUND for another name.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY prov, LPCWSTR subsystemProtocol);
// The certificate after prev (null: the first); null with CRYPT_E_NOT_FOUND
// past the last. The context passed in is freed, as Windows does.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// A certificate's thumbprint: the SHA-256 of its encoding.
constexpr DWORD CERT_SHA256_HASH_PROP_ID = 107;
// With a null data pointer, *size receives the size needed; a short buffer
// fails with ERROR_MORE_DATA. Only CERT_SHA256_HASH_PROP_ID is known.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propID, void* data,
                                       DWORD* size);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

}  // namespace win
