// Reads a file for the signature calls: through a caller's handle, whose
// position is put back afterwards, or opened by path for the call alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win/windows_base.h"
#include "platform/winsim/code_signature.h"

namespace winsim::codesign {

class signedFileReader {
 public:
  // handle may be null: the path is then opened for reading.
  signedFileReader(win::HANDLE handle, const win::WCHAR* path);
  ~signedFileReader();
  signedFileReader(const signedFileReader&) = delete;
  signedFileReader& operator=(const signedFileReader&) = delete;

  bool ok() const { return ok_; }
  uint64_t size() const { return size_; }
  bool readAt(uint64_t offset, void* buf, size_t n);
  // The SHA-256 (32 bytes) of the first length bytes; nullopt on a read failure.
  std::optional<std::string> digestOfFirst(uint64_t length);
  readAtFunc reader() {
    return [this](uint64_t off, void* buf, size_t n) { return readAt(off, buf, n); };
  }

 private:
  win::HANDLE handle_ = nullptr;
  bool owned_ = false;
  bool ok_ = false;
  int64_t savedPosition_ = 0;
  uint64_t size_ = 0;
};

}  // namespace winsim::codesign
