/*
 * Decides whether a file is a release from the expected publisher, for this platform and newer
 * than this build. verifyPublisherSignature has Windows verify the signature, compares the
 * signer's certificate digest with the built-in pin, and only then reads the version strings that
 * the signature covers. Each refusal carries one of three shared errors as its cause, which
 * updateRefusalReason turns into a short code. The caller must keep the file open against writers
 * throughout, because some steps reach it by path.
 */
#include "vpn/client/cmd/tessaline/update/update_signature_windows.h"

#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/wintrust.h"
#include "platform/win/winver.h"
#include "tessaline/update_publisher.h"
#include "vpn/client/cmd/tessaline/update/update_digest.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"

namespace tessaline {
namespace {

// The detail goes into the message for people, while the reason stays attached as the cause for
// base::is to find.
base::Error refused(const base::Error& reason, const std::string& detail) {
  return base::withCauses(reason.message() + ": " + detail, {reason});
}

// Closes the verification's state on every way out.
class trustState {
 public:
  // Keeps a reference, so data, and the file information it points to, must outlive this object.
  explicit trustState(win::WINTRUST_DATA& data) : data_(data) {}
  ~trustState() {
    // Without state there is nothing to release. Otherwise the same structure goes back to
    // WinVerifyTrust with the close action, which frees what the verify action allocated.
    if (!data_.hWVTStateData) return;
    data_.dwStateAction = win::WTD_STATEACTION_CLOSE;
    win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data_);
  }
  trustState(const trustState&) = delete;
  trustState& operator=(const trustState&) = delete;

 private:
  win::WINTRUST_DATA& data_;
};

std::string verdictText(win::LONG verdict) {
  switch (verdict) {
    case win::TRUST_E_NOSIGNATURE:
      return "файл не подписан";
    case win::TRUST_E_BAD_DIGEST:
      return "файл изменён после подписи";
    default:
      // Failure codes are negative as LONG; the cast prints them in the usual form, so -2146762487
      // reads 0x800b0109.
      return base::sprintf("WinVerifyTrust 0x%08x", static_cast<uint32_t>(verdict));
  }
}

// Takes the first signer and the first certificate of its chain, which is the signing certificate
// itself. The pointers belong to the verification state, so this must run before trustState closes
// it.
base::Result<std::string> signerThumbprint(win::HANDLE state) {
  win::CRYPT_PROVIDER_DATA* prov = win::WTHelperProvDataFromStateData(state);
  win::CRYPT_PROVIDER_SGNR* signer = win::WTHelperGetProvSignerFromChain(prov, 0, win::FALSE, 0);
  win::CRYPT_PROVIDER_CERT* cert = win::WTHelperGetProvCertFromChain(signer, 0);
  if (!cert || !cert->pCert) return base::newError("сертификат подписи недоступен");
  win::BYTE digest[32];
  win::DWORD size = sizeof digest;
  // The size must come back as exactly 32 bytes, which gives the 64 hexadecimal characters that
  // digestsEqual requires.
  if (!win::CertGetCertificateContextProperty(cert->pCert, win::CERT_SHA256_HASH_PROP_ID, digest,
                                              &size) ||
      size != sizeof digest) {
    return base::newError("отпечаток сертификата подписи недоступен");
  }
  return base::hexEncode(std::span<const uint8_t>(digest, size));
}

// Looks in a single string table; a file that keeps its strings under another language or code
// page counts as having none.
base::Result<std::string> versionString(const std::vector<win::BYTE>& block, const char* name) {
  auto query = base::toUtf16(std::string("\\StringFileInfo\\040904b0\\") + name);
  void* value = nullptr;
  win::UINT len = 0;
  if (!query.ok() || !win::VerQueryValueW(block.data(), query->c_str(), &value, &len) || len == 0) {
    return base::errorf("в подписанном файле нет строки %s", name);
  }
  // The length includes the closing zero: "1.2.3" is reported as 6 and 5 characters are taken. The
  // value points into block, so it is converted to a separate string here.
  return base::fromUtf16(std::u16string_view(static_cast<const char16_t*>(value), len - 1));
}

struct signedStrings {
  std::string version, platform;
};

// Windows opens the file again by path here, not through the caller's handle. Both strings must be
// present, or the whole read fails.
base::Result<signedStrings> readSignedStrings(const std::u16string& path) {
  win::DWORD ignored = 0;
  win::DWORD size = win::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return base::newError("в подписанном файле нет сведений о версии");
  std::vector<win::BYTE> block(size);
  if (!win::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    return base::newError("сведения о версии не читаются");
  }
  auto version = versionString(block, "ProductVersion");
  if (!version.ok()) return version.error();
  auto platform = versionString(block, "UpdatePlatform");
  if (!platform.ok()) return platform.error();
  return signedStrings{*version, *platform};
}

}  // namespace

const base::Error& errUpdateNotNewer() {
  // One object lives for the whole program, so each refusal names the same error as its cause.
  static const base::Error err =
      base::newError("проверка обновления: версия релиза не новее установленной");
  return err;
}

const base::Error& errUpdatePlatform() {
  static const base::Error err =
      base::newError("проверка обновления: релиз выпущен для другой платформы");
  return err;
}

const base::Error& errUpdateSignature() {
  static const base::Error err =
      base::newError("проверка обновления: подпись релиза недействительна");
  return err;
}

// Errors without one of the three causes, such as a failed transfer, give an empty string.
std::string updateRefusalReason(const base::Error& err) {
  if (base::is(err, errUpdateNotNewer())) return "not_newer";
  if (base::is(err, errUpdatePlatform())) return "platform";
  if (base::is(err, errUpdateSignature())) return "signature";
  return "";
}

std::string updatePublisherPin() {
  return build::kUpdatePublisherPin;
}

base::Error verifyPublisherSignature(win::HANDLE file, const std::string& path,
                                     const std::string& publishedVersion) {
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return refused(errUpdateSignature(), wide.error().message());
  // Both path and handle are given, so the signature is checked on the file already held open.
  win::WINTRUST_FILE_INFO fileInfo{sizeof(win::WINTRUST_FILE_INFO), wide->c_str(), file, nullptr};
  win::WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = win::WTD_UI_NONE;
  data.fdwRevocationChecks = win::WTD_REVOKE_NONE;
  data.dwUnionChoice = win::WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = win::WTD_STATEACTION_VERIFY;
  win::LONG verdict = win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
  // Stands before the verdict is looked at, because a failed verification can leave state to close
  // as well.
  trustState state(data);
  if (verdict != 0) return refused(errUpdateSignature(), verdictText(verdict));

  auto thumbprint = signerThumbprint(data.hWVTStateData);
  if (!thumbprint.ok()) return refused(errUpdateSignature(), thumbprint.error().message());
  // A valid signature is not enough: the certificate must be the pinned one, so a renewed
  // certificate needs a new pin in the build.
  if (!digestsEqual(*thumbprint, updatePublisherPin())) {
    return refused(errUpdateSignature(), "файл подписан другим издателем");
  }

  // The file is held open against writers, so what it names is what was signed.
  auto strings = readSignedStrings(*wide);
  if (!strings.ok()) return refused(errUpdateSignature(), strings.error().message());
  // From here the values come from inside the signed file and not from the manifest, so a wrong
  // platform is caught even if the service announced the right one.
  if (strings->platform != updatePlatform()) {
    return refused(errUpdatePlatform(),
                   base::sprintf("подписан для %q, нужен %q", strings->platform, updatePlatform()));
  }
  // The signed version is held against the installed one, so an older genuine release announced
  // under a higher number is still refused.
  if (!versionLess(clientVersion(), strings->version)) {
    return refused(errUpdateNotNewer(), base::sprintf("подписана версия %s, установлена %s",
                                                      strings->version, clientVersion()));
  }
  // Compared as plain text: "1.2" signed and "1.2.0" published do not match.
  if (strings->version != publishedVersion) {
    return refused(errUpdateSignature(), base::sprintf("подписана версия %s, опубликована %s",
                                                       strings->version, publishedVersion));
  }
  return base::Error();
}

}  // namespace tessaline
