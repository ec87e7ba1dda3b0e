// The process's handle table: every HANDLE the simulated host gives out names
// a kernel object held here until CloseHandle.
#pragma once

#include <memory>

#include "platform/win/windows_base.h"

namespace winsim {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual const char* kind() const = 0;
  // WAIT_OBJECT_0 or WAIT_ABANDONED when signalled (an auto-reset object is
  // consumed), WAIT_TIMEOUT when not; never blocks. Objects that cannot be
  // waited on set ERROR_INVALID_HANDLE and return WAIT_FAILED.
  virtual win::DWORD tryWait();
  // Blocking wait with a limit in milliseconds (INFINITE for none). The
  // default polls tryWait in short slices; objects override it when they can
  // block properly.
  virtual win::DWORD wait(win::DWORD milliseconds);
};

win::HANDLE insertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookupHandle(win::HANDLE handle);
template <class T>
std::shared_ptr<T> lookupHandleAs(win::HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}
// Removes the handle; the object goes when its last reference does.
bool removeHandle(win::HANDLE handle);

// Called by an object each time it becomes signalled: a wait on several
// objects at once then looks again at once instead of at its next recheck.
void objectSignalled();

}  // namespace winsim
