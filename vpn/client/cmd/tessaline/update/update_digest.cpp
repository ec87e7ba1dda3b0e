/*
 * Hashes update files with SHA-256 and compares the results as hexadecimal text. fileSHA256 opens
 * a path and passes the handle to measureOpenFile, which also serves callers that already hold a
 * file open. A failure comes back from fileSHA256 as an empty string, which digestsEqual refuses
 * because of its length.
 */
#include "vpn/client/cmd/tessaline/update/update_digest.h"

#include <openssl/evp.h>

#include <memory>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"

namespace tessaline {

base::Result<fileMeasure> measureOpenFile(win::HANDLE file, const std::string& path) {
  // The handle may have just been written through, as with a fresh download, so its position can
  // be at the end; without this seek the digest would cover nothing.
  win::LARGE_INTEGER zero{};
  if (!win::SetFilePointerEx(file, zero, nullptr, win::FILE_BEGIN)) {
    return base::errorf("read %s: %w", path, base::winError(win::GetLastError()));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return base::newError("SHA-256 unavailable");
  }
  fileMeasure m;
  std::string buf(1u << 16, '\0');
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(file, buf.data(), static_cast<win::DWORD>(buf.size()), &got, nullptr)) {
      return base::errorf("read %s: %w", path, base::winError(win::GetLastError()));
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    EVP_DigestUpdate(sha.get(), buf.data(), got);
    m.size += got;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha.get(), d, &len) != 1) return base::newError("SHA-256 failed");
  m.sha256 = base::hexEncode(std::span<const uint8_t>(d, len));
  return m;
}

std::string fileSHA256(const std::string& path) {
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return "";
  // Sharing is wide open so that this look disturbs no other user of the file; the content may
  // therefore change during or after the read.
  win::uniqueHandle file(
      win::CreateFileW(wide->c_str(), win::GENERIC_READ,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                       nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return "";
  auto m = measureOpenFile(file.get(), path);
  return m.ok() ? m->sha256 : "";
}

bool digestsEqual(std::string_view a, std::string_view b) {
  // Two failed digests, both empty, do not count as equal.
  if (a.size() != 64 || b.size() != 64) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < 64; ++i) {
    auto lower = [](char c) {
      return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    // Differences pile up in diff and the loop has no early exit, which keeps the time independent
    // of the position.
    diff |= lower(a[i]) ^ lower(b[i]);
  }
  return diff == 0;
}

}  // namespace tessaline
