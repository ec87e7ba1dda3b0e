// WinVerifyTrust of the simulated host: the generic verify action over the
// signature block of code_signature.h. A verification that keeps its state
// hands out the signer's certificate until the state is closed.
#include "platform/win/wintrust.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winsim/code_signature.h"
#include "platform/winsim/signed_file_reader.h"

namespace winsim {
namespace {

struct trustState {
  win::CRYPT_PROVIDER_DATA data{};
  win::CRYPT_PROVIDER_SGNR signer{};
  win::CRYPT_PROVIDER_CERT cert{};
  win::CERT_CONTEXT context{};
  std::vector<win::BYTE> encoded;
};

std::mutex statesMu;
std::map<win::HANDLE, std::unique_ptr<trustState>>& states() {
  static auto* m = new std::map<win::HANDLE, std::unique_ptr<trustState>>();
  return *m;
}

win::HANDLE keepState(const std::string& certificate) {
  auto s = std::make_unique<trustState>();
  s->encoded.assign(certificate.begin(), certificate.end());
  s->context.dwCertEncodingType = win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING;
  s->context.pbCertEncoded = s->encoded.data();
  s->context.cbCertEncoded = static_cast<win::DWORD>(s->encoded.size());
  s->cert = {sizeof(win::CRYPT_PROVIDER_CERT), &s->context};
  s->signer = {sizeof(win::CRYPT_PROVIDER_SGNR), 1, &s->cert};
  s->data = {sizeof(win::CRYPT_PROVIDER_DATA), 1, &s->signer};
  win::HANDLE h = s.get();
  std::lock_guard lock(statesMu);
  states()[h] = std::move(s);
  return h;
}

win::LONG closeState(win::WINTRUST_DATA& data) {
  std::lock_guard lock(statesMu);
  states().erase(data.hWVTStateData);
  data.hWVTStateData = nullptr;
  return 0;
}

// The verdict on the file's block, and the certificate it names.
win::LONG verifyFile(const win::WINTRUST_FILE_INFO& file, std::string& certificate) {
  codesign::signedFileReader reader(file.hFile, file.pcwszFilePath);
  if (!reader.ok()) return win::CRYPT_E_FILE_ERROR;
  auto found = codesign::readBlock(reader.size(), reader.reader());
  if (!found.ok()) return win::TRUST_E_NOSIGNATURE;
  if (!found->has_value()) return win::TRUST_E_NOSIGNATURE;
  const codesign::block& b = **found;
  auto digest = reader.digestOfFirst(b.contentLength);
  if (!digest) return win::CRYPT_E_FILE_ERROR;
  if (!codesign::verifyBlock(b, *digest)) return win::TRUST_E_BAD_DIGEST;
  certificate = b.certificate;
  return 0;
}

}  // namespace
}  // namespace winsim

namespace win {

LONG WinVerifyTrust(HWND, const GUID* actionID, LPVOID raw) {
  auto* data = static_cast<WINTRUST_DATA*>(raw);
  if (!actionID || !(*actionID == WINTRUST_ACTION_GENERIC_VERIFY_V2)) {
    return TRUST_E_ACTION_UNKNOWN;
  }
  if (!data || data->cbStruct < sizeof(WINTRUST_DATA)) return TRUST_E_PROVIDER_UNKNOWN;
  if (data->dwStateAction == WTD_STATEACTION_CLOSE) return winsim::closeState(*data);
  if (data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile ||
      data->pFile->cbStruct < sizeof(WINTRUST_FILE_INFO)) {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  std::string certificate;
  LONG verdict = winsim::verifyFile(*data->pFile, certificate);
  if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
    // As on Windows, the state is kept whatever the verdict; it names a
    // signer only when the signature held.
    data->hWVTStateData = verdict == 0 ? winsim::keepState(certificate) : nullptr;
  }
  return verdict;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
  std::lock_guard lock(winsim::statesMu);
  auto it = winsim::states().find(stateData);
  return it == winsim::states().end() ? nullptr : &it->second->data;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD idxSigner,
                                                    BOOL counterSigner, DWORD) {
  if (!provData || counterSigner || idxSigner >= provData->csSigners) return nullptr;
  return &provData->pasSigners[idxSigner];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD idxCert) {
  if (!signer || idxCert >= signer->csCertChain) return nullptr;
  return &signer->pasCertChain[idxCert];
}

}  // namespace win
