/*
 * Builds an Ed25519 certificate whose signature is replaced by an HMAC under the auth key, and
 * judges such a certificate by computing that HMAC again from the public key inside it. Both
 * directions take the raw key through one helper and the HMAC from certificateSignature, so maker
 * and checker stay in step. A failed check gives the same error whatever the reason, which lets a
 * caller tell it from other handshake failures.
 */
#include "platform/proxy/reality/reality_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/proxy/tls13/crypto.h"

namespace tessaline::proxy::reality {
namespace {

namespace tls = tessaline::proxy::tls13;

using x509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

base::Result<key32> ed25519PublicOf(EVP_PKEY* key) {
  key32 pub{};
  size_t len = pub.size();
  // The null test comes first because a certificate with an undecodable key yields a null pointer
  // here.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size())
    return base::newError("reality: the leaf's key is not Ed25519");
  return pub;
}

// A short validity around now: the certificate lives for one connection.
bool fillTemplate(X509* x, EVP_PKEY* key) {
  std::array<uint8_t, 8> serial{};
  tls::randomBytes(serial);
  // With the top bit clear the serial encodes in at most 8 bytes; otherwise DER would add a zero
  // byte in front to keep it positive.
  serial[0] &= 0x7f;
  ASN1_INTEGER* sn = ASN1_INTEGER_new();
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serialOk = sn != nullptr && bn != nullptr && BN_to_ASN1_INTEGER(bn, sn) != nullptr &&
                        X509_set_serialNumber(x, sn) == 1;
  // X509_set_serialNumber stores a copy, and both free functions accept null, so this cleanup
  // serves success and failure alike.
  BN_free(bn);
  ASN1_INTEGER_free(sn);
  return serialOk && X509_set_version(x, X509_VERSION_3) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 3600) != nullptr && X509_set_pubkey(x, key) == 1;
}

}  // namespace

const base::Error& errAuthenticationFailed() {
  static const base::Error e = base::newError("REALITY authentication failed");
  return e;
}

base::Error checkServerCertificate(const key32& authKey, std::span<const uint8_t> leafDer) {
  const uint8_t* p = leafDer.data();
  x509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leafDer.size())), X509_free);
  // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes, which are
  // refused.
  if (!leaf || p != leafDer.data() + leafDer.size()) return errAuthenticationFailed();
  auto pub = ed25519PublicOf(X509_get0_pubkey(leaf.get()));
  if (!pub) return errAuthenticationFailed();
  const ASN1_BIT_STRING* signature = nullptr;
  // The signature points into leaf and is not freed here; it stays valid as long as leaf does.
  X509_get0_signature(&signature, nullptr, leaf.get());
  if (signature == nullptr ||
      !certificateSignatureMatches(
          authKey, *pub,
          {ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature))}))
    return errAuthenticationFailed();
  return {};
}

base::Result<tls13::serverIdentity> makeServerIdentity(const key32& authKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  x509Ptr x(X509_new(), X509_free);
  // Signing comes before the replacement because X509_sign also fills the signature algorithm
  // fields that the encoding needs. Signing again later would overwrite the HMAC.
  if (!key || !x || !fillTemplate(x.get(), key.get()) ||
      X509_sign(x.get(), key.get(), nullptr) == 0)
    return base::newError("reality: making the server certificate failed");
  auto pub = ed25519PublicOf(key.get());
  if (!pub) return pub.error();
  // The signature field carries the HMAC in place of the self-signature.
  const auto mac = certificateSignature(authKey, *pub);
  const ASN1_BIT_STRING* field = nullptr;
  X509_get0_signature(&field, nullptr, x.get());
  if (field == nullptr ||
      ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(field), const_cast<uint8_t*>(mac.data()),
                          static_cast<int>(mac.size())) != 1)
    return base::newError("reality: making the server certificate failed");
  tls13::serverIdentity id;
  // A null output pointer asks for the encoded length alone, so the buffers can be sized before
  // the real encoding.
  int n = i2d_X509(x.get(), nullptr);
  int k = i2d_PrivateKey(key.get(), nullptr);
  if (n <= 0 || k <= 0) return base::newError("reality: encoding the server certificate failed");
  id.chain.emplace_back(static_cast<size_t>(n));
  id.privateKey.resize(static_cast<size_t>(k));
  // The encoders advance the pointers they are given, so these are separate variables and the
  // vectors keep their own start.
  uint8_t* out = id.chain.back().data();
  uint8_t* keyOut = id.privateKey.data();
  if (i2d_X509(x.get(), &out) != n || i2d_PrivateKey(key.get(), &keyOut) != k)
    return base::newError("reality: encoding the server certificate failed");
  return id;
}

}  // namespace tessaline::proxy::reality
