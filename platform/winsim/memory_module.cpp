// The in-memory module loader of the simulated host: the image goes into an
// anonymous memory file, sealed against every change, and the dynamic loader
// maps it from there. Nothing touches the disk, and nothing can alter the
// bytes between their check and their mapping.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/win/memory_module.h"
#include "platform/winsim/posix_errors.h"

namespace winsim {
namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// The file's descriptor, or -1 with the last error set.
int sealedImage(const void* image, size_t size) {
  int fd = ::memfd_create("memory-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    win::SetLastError(winErrorFromErrno(errno));
    return -1;
  }
  const auto* bytes = static_cast<const unsigned char*>(image);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, bytes + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      win::SetLastError(winErrorFromErrno(errno));
      ::close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    win::SetLastError(winErrorFromErrno(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace
}  // namespace winsim

namespace win {

HMEMORYMODULE MemoryLoadLibrary(const void* image, SIZE_T size) {
  if (image == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = winsim::sealedImage(image, size);
  if (fd < 0) return nullptr;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the file alive
  if (module == nullptr) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return module;
}

FARPROC MemoryGetProcAddress(HMEMORYMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = ::dlsym(module, name);
  if (p == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

BOOL MemoryFreeLibrary(HMEMORYMODULE module) {
  if (module == nullptr || ::dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
