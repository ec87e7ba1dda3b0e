// The processor count and page size of the machine the host runs on.
#include <sched.h>
#include <unistd.h>

#include "platform/win/sysinfoapi.h"

namespace win {

void GetSystemInfo(LPSYSTEM_INFO systemInfo) {
  if (!systemInfo) return;
  *systemInfo = {};
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  systemInfo->dwNumberOfProcessors = count > 0 ? static_cast<DWORD>(count) : 1;
  long page = sysconf(_SC_PAGESIZE);
  systemInfo->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
}

}  // namespace win
