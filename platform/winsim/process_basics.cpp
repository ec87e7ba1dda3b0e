#include <sys/syscall.h>
#include <unistd.h>

#include "platform/win/processthreadsapi.h"

namespace win {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

}  // namespace win
