#include "platform/win/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/format.h"

namespace win {
namespace {

// The first frame after this function's own: a sanitizer's interceptor of
// backtrace() adds a frame of its own before it.
int firstCallerFrame(void* const* frames, int n) {
  auto* self = reinterpret_cast<void*>(&currentThreadStackTrace);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) && info.dli_saddr == self) return i + 1;
  }
  return 1;
}

}  // namespace

std::string currentThreadStackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  const int first = firstCallerFrame(frames, n);
  for (int i = first; i < n; ++i) {
    Dl_info info{};
    std::string function, module = "?";
    uintptr_t offset = 0;
    if (::dladdr(frames[i], &info)) {
      if (info.dli_fname) module = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
        function = status == 0 && demangled ? demangled.get() : info.dli_sname;
        offset =
            reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else {
        offset =
            reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    if (function.empty()) {
      out += base::sprintf("#%d %s+0x%x\n", i - first, module, offset);
    } else {
      out += base::sprintf("#%d %s+0x%x (%s)\n", i - first, function, offset, module);
    }
  }
  return out;
}

}  // namespace win
