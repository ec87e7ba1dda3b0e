// Security descriptors and SIDs as text (the descriptor definition language).
#pragma once

#include "platform/win/securitybaseapi.h"

namespace win {

constexpr DWORD SDDL_REVISION_1 = 1;

// The descriptor is self-relative and comes from LocalAlloc; free it with
// LocalFree. The same holds for every string these calls return.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor,
                                                          DWORD stringSDRevision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize);
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR securityDescriptor,
                                                          DWORD requestedStringSDRevision,
                                                          SECURITY_INFORMATION securityInformation,
                                                          LPWSTR* stringSecurityDescriptor,
                                                          PULONG stringSecurityDescriptorLen);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);
BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid);

}  // namespace win
