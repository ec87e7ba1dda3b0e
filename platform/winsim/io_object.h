// Handles that ReadFile, WriteFile and the overlapped calls work on: files
// and both ends of named pipes implement this face.
#pragma once

#include <string>

#include "platform/win/windows_base.h"
#include "platform/winsim/handle_table.h"

namespace winsim {

class IoObject : public KernelObject {
 public:
  // Each returns TRUE on success and otherwise sets the last error, as the
  // Windows call of the same name does (ERROR_IO_PENDING for started
  // overlapped work).
  virtual win::BOOL read(void* buffer, win::DWORD size, win::DWORD* transferred,
                         win::OVERLAPPED* overlapped) = 0;
  virtual win::BOOL write(const void* buffer, win::DWORD size, win::DWORD* transferred,
                          win::OVERLAPPED* overlapped) = 0;
  virtual win::BOOL getOverlappedResult(win::OVERLAPPED* overlapped, win::DWORD* transferred,
                                        win::BOOL wait) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return win::FALSE;
  }
  // A null overlapped cancels every pending operation of the handle.
  virtual win::BOOL cancelIo(win::OVERLAPPED* overlapped) {
    win::SetLastError(win::ERROR_NOT_FOUND);
    return win::FALSE;
  }
  virtual win::BOOL flush() { return win::TRUE; }
};

// CreateFileW hands names under \\.\pipe\ to the pipe layer. Returns a new
// handle, or INVALID_HANDLE_VALUE with the last error set (2, 5, 231).
win::HANDLE openNamedPipeClient(const std::u16string& name, win::DWORD desiredAccess,
                                win::DWORD flagsAndAttributes, win::DWORD securityQos);

}  // namespace winsim
