// The publisher signature a release must carry: a valid code signature under
// the publisher certificate this build pins, naming the update platform of
// this build and a version newer than this one.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace tessaline {

// Why a release is not taken; each is found by identity through wrapping.
const base::Error&
errUpdateNotNewer();  // "проверка обновления: версия релиза не новее установленной"
const base::Error&
errUpdatePlatform();  // "проверка обновления: релиз выпущен для другой платформы"
const base::Error& errUpdateSignature();  // "проверка обновления: подпись релиза недействительна"
// "not_newer", "platform" or "signature" for an error of one of them, else "".
std::string updateRefusalReason(const base::Error& err);

// The pinned publisher: the SHA-256 of its certificate, a build setting.
std::string updatePublisherPin();

// Checks the signature of the file open at handle (path names it): it must
// verify, its signer must be the pinned publisher, and it must name this
// build's update platform and publishedVersion, which must be newer than
// this build's version.
base::Error verifyPublisherSignature(win::HANDLE file, const std::string& path,
                                     const std::string& publishedVersion);

}  // namespace tessaline
