// Code signatures of files: WinVerifyTrust with the generic verify action,
// and the helpers that reach the signer's certificate through the state a
// verification keeps.
//
// The simulated host's files carry their signature as a block that the
// publisher's signing tool appends: it covers the file's bytes before it,
// and the version and update platform that GetFileVersionInfoW then reports.
// The host checks the block's integrity under the certificate it names; the
// caller decides whose certificate it trusts, by its thumbprint.
#pragma once

#include "platform/win/wincrypt.h"
#include "platform/win/windows_base.h"

namespace win {

inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  // When set, the file is read through this handle (its position is kept)
  // and the path only names it.
  HANDLE hFile;
  GUID* pgKnownSubject;
};

constexpr DWORD WTD_UI_ALL = 1;
constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;

struct WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  // Set by a verification with WTD_STATEACTION_VERIFY; freed by a call
  // with WTD_STATEACTION_CLOSE.
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
};

// Results of WinVerifyTrust (0 is trusted).
constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001);
constexpr LONG TRUST_E_ACTION_UNKNOWN = static_cast<LONG>(0x800B0002);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010);
constexpr LONG CRYPT_E_FILE_ERROR = static_cast<LONG>(0x80092003);

LONG WinVerifyTrust(HWND hwnd, const GUID* actionID, LPVOID data);

// The members of the provider state that the program reads.
struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
};
struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
};
struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
};

// Null when the state is unknown or was closed.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData);
// Counter-signers are not kept: null when asked for one.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD idxSigner,
                                                    BOOL counterSigner, DWORD idxCounterSigner);
// Index 0 is the signer's own certificate.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD idxCert);

}  // namespace win
