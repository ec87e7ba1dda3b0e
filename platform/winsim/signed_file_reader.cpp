#include "platform/winsim/signed_file_reader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/win/fileapi.h"

namespace winsim::codesign {

signedFileReader::signedFileReader(win::HANDLE handle, const win::WCHAR* path) {
  if (handle && handle != win::INVALID_HANDLE_VALUE) {
    handle_ = handle;
    win::LARGE_INTEGER zero{}, pos{};
    if (!win::SetFilePointerEx(handle_, zero, &pos, win::FILE_CURRENT)) return;
    savedPosition_ = pos.QuadPart;
  } else {
    if (!path) return;
    handle_ =
        win::CreateFileW(path, win::GENERIC_READ,
                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                         nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == win::INVALID_HANDLE_VALUE) {
      handle_ = nullptr;
      return;
    }
    owned_ = true;
  }
  win::LARGE_INTEGER size{};
  if (!win::GetFileSizeEx(handle_, &size) || size.QuadPart < 0) return;
  size_ = static_cast<uint64_t>(size.QuadPart);
  ok_ = true;
}

signedFileReader::~signedFileReader() {
  if (!handle_) return;
  if (owned_) {
    win::CloseHandle(handle_);
    return;
  }
  win::LARGE_INTEGER back{};
  back.QuadPart = savedPosition_;
  win::SetFilePointerEx(handle_, back, nullptr, win::FILE_BEGIN);
}

bool signedFileReader::readAt(uint64_t offset, void* buf, size_t n) {
  if (!ok_ || offset > size_ || n > size_ - offset) return false;
  win::LARGE_INTEGER to{};
  to.QuadPart = static_cast<int64_t>(offset);
  if (!win::SetFilePointerEx(handle_, to, nullptr, win::FILE_BEGIN)) return false;
  auto* out = static_cast<char*>(buf);
  while (n > 0) {
    win::DWORD want = static_cast<win::DWORD>(std::min<size_t>(n, 1u << 20)), got = 0;
    if (!win::ReadFile(handle_, out, want, &got, nullptr) || got == 0) return false;
    out += got;
    n -= got;
  }
  return true;
}

std::optional<std::string> signedFileReader::digestOfFirst(uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string chunk(1u << 16, '\0');
  for (uint64_t off = 0; off < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - off));
    if (!readAt(off, chunk.data(), n)) return std::nullopt;
    if (EVP_DigestUpdate(sha.get(), chunk.data(), n) != 1) return std::nullopt;
    off += n;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha.get(), d, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(d), len);
}

}  // namespace winsim::codesign
