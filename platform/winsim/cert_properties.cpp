// Certificate context properties of the simulated host: the thumbprint.
#include <openssl/evp.h>

#include <cstring>

#include "platform/win/wincrypt.h"

namespace win {

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propID, void* data,
                                       DWORD* size) {
  if (!context || !size || (!context->pbCertEncoded && context->cbCertEncoded)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (propID != CERT_SHA256_HASH_PROP_ID) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return FALSE;
  }
  constexpr DWORD kDigest = 32;
  if (!data) {
    *size = kDigest;
    return TRUE;
  }
  if (*size < kDigest) {
    *size = kDigest;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  unsigned int len = 0;
  if (EVP_Digest(context->pbCertEncoded, context->cbCertEncoded, static_cast<unsigned char*>(data),
                 &len, EVP_sha256(), nullptr) != 1) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  *size = kDigest;
  return TRUE;
}

}  // namespace win
