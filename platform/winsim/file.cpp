// Files of the simulated host: host files behind Windows handles. Share modes
// and byte-range locks hold between handles of any process, and between two
// handles of one process too, as on Windows: both are open file description
// locks, which belong to the handle rather than to the process.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/win/fileapi.h"
#include "platform/win/synchapi.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/io_object.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/posix_errors.h"

namespace winsim {
namespace {

using win::BOOL;
using win::DWORD;
using win::FALSE;
using win::TRUE;

// ERROR_INVALID_FUNCTION: file calls on a handle that is no file.
constexpr DWORD kNotAFile = 1;
// These go into OVERLAPPED.Internal when a transfer ends, and getOverlappedResult compares against
// them to recover the outcome later.
constexpr uintptr_t kStatusSuccess = 0;
constexpr uintptr_t kStatusEndOfFile = 0xC0000011;

// Any one of the bits is enough. GENERIC_ALL is in all three of these tests, while a request for
// attributes alone passes none of them and so stays out of sharing.
bool wantsRead(DWORD access) {
  return access & (win::GENERIC_READ | win::GENERIC_ALL | win::FILE_READ_DATA);
}
// The append right alone counts as writing, so such a handle passes the access check in write and
// is opened for writing.
bool wantsWrite(DWORD access) {
  return access &
         (win::GENERIC_WRITE | win::GENERIC_ALL | win::FILE_WRITE_DATA | win::FILE_APPEND_DATA);
}
bool wantsDelete(DWORD access) {
  return access & (win::DELETE | win::GENERIC_ALL);
}

// Lets a caller set the error and return in one statement. An errno passed through
// winErrorFromErrno is read before SetLastError runs.
BOOL fail(DWORD code) {
  win::SetLastError(code);
  return FALSE;
}

// ENOENT names a missing file, or a missing folder on the way to it.
DWORD missingError(const std::string& path) {
  // For "/a/b/c.txt" the folder "/a/b" is examined. A bare name or one directly under the root has
  // no folder that could be missing, so the file itself must be.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return win::ERROR_FILE_NOT_FOUND;
  struct stat st {};
  std::string parent = path.substr(0, slash);
  // A parent that exists but is not a folder also makes the path unreachable, so it gets the same
  // error as a missing one.
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return win::ERROR_PATH_NOT_FOUND;
  return win::ERROR_FILE_NOT_FOUND;
}

// The errno comes in by value because the stat in missingError may overwrite the global one.
DWORD pathError(int e, const std::string& path) {
  return e == ENOENT ? missingError(path) : winErrorFromErrno(e);
}

// Windows starts any file it can read as a program image; here a file gets
// its owner's execute bit when it takes an ".exe" name.
bool isImageName(const std::string& path) {
  // The case of the letters does not matter: "setup.EXE" matches. The size test keeps substr from
  // starting before the string.
  constexpr std::string_view ext = ".exe";
  return path.size() >= ext.size() &&
         base::equalFoldASCII(std::string_view(path).substr(path.size() - ext.size()), ext);
}

// Called before the rename, so the file is already executable when it appears under its new name.
// When the move turns into a copy, copyThenRename carries this mode over to the new file.
void markImage(const std::string& from, const std::string& to, const struct stat& src) {
  if (S_ISREG(src.st_mode) && !(src.st_mode & S_IXUSR) && isImageName(to)) {
    ::chmod(from.c_str(), (src.st_mode & 07777) | S_IXUSR);
  }
}

// Gives a folder that can be opened in every case: "a.txt" gives ".", "/a.txt" gives "/", and
// "/d/a.txt" gives "/d".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Share modes live as shared open-file-description locks on marker bytes far
// past any data: every process sees them, and they go with the handle, even
// when its process dies. Byte-range locks stay below the markers.
constexpr off_t kMarkerBase = off_t{1} << 62;
// Six markers in two groups of three: has-read, has-write and has-delete at 0 to 2, deny-read,
// deny-write and deny-delete at 3 to 5. Adding the same index to either base gives the matching
// pair.
constexpr off_t kHasRead = 0, kDenyRead = 3;  // + 0 read, 1 write, 2 delete
// The order must stay read, write, delete, since enterShare uses one index for this table, its
// rights array and the marker offsets.
constexpr DWORD kShareBits[3] = {win::FILE_SHARE_READ, win::FILE_SHARE_WRITE,
                                 win::FILE_SHARE_DELETE};

// The one-byte lock of a share marker.
struct flock markerLock(short type, off_t marker) {
  // The zeroed start matters: open file description locks require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + marker;
  fl.l_len = 1;
  return fl;
}

// Asks whether a write lock would fit, without taking it. Markers are held as read locks, so a
// write probe collides with any holder, yet never with locks of the description behind fd itself.
bool markerHeldByOther(int fd, off_t marker) {
  struct flock fl = markerLock(F_WRLCK, marker);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// A read lock lets many handles hold the same marker together. It needs a descriptor open for
// reading, which is why enterShareMode looks for one.
bool holdMarker(int fd, off_t marker) {
  struct flock fl = markerLock(F_RDLCK, marker);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Admits a new handle of the given access and share mode past the handles
// open already, and marks it for those that come later. Opens that touch no
// data (attributes only) take no part, as on Windows.
bool enterShare(int markerFd, DWORD access, DWORD share) {
  const bool rights[3] = {wantsRead(access), wantsWrite(access), wantsDelete(access)};
  if (markerFd < 0 || !(rights[0] || rights[1] || rights[2])) return true;
  // One check-and-mark at a time per file, across processes.
  bool gated;
  // flock locks and the fcntl marker locks are separate kinds on Linux, so the gate neither blocks
  // nor releases a marker. Without it, two opens could both pass the checks before either had left
  // its marks.
  while (!(gated = ::flock(markerFd, LOCK_EX) == 0) && errno == EINTR) {
  }
  bool ok = true;
  for (int r = 0; r < 3 && ok; ++r) {
    if (rights[r] && markerHeldByOther(markerFd, kDenyRead + r)) ok = false;
    if (!(share & kShareBits[r]) && markerHeldByOther(markerFd, kHasRead + r)) ok = false;
  }
  // Marks are set only after every check has passed, so a refused handle leaves none behind. They
  // stay until the description is closed.
  for (int r = 0; r < 3 && ok; ++r) {
    if (rights[r]) holdMarker(markerFd, kHasRead + r);
    if (!(share & kShareBits[r])) holdMarker(markerFd, kDenyRead + r);
  }
  // Drops the gate only; the markers just placed remain.
  if (gated) ::flock(markerFd, LOCK_UN);
  return ok;
}

// True when some open handle of the file at path does not share delete, so
// it may be neither deleted nor renamed.
// A child forked by any thread shares this process's open descriptions,
// their share markers included, until its exec closes them: a holder that
// Windows never has. A denial counts once it outlasts that window.
constexpr auto kForkWindow = std::chrono::milliseconds(250);

bool deleteDenied(const std::string& path) {
  struct stat st {};
  // A missing file is not denied here, so the caller's own unlink or rename reports the right
  // error. A link is not denied either: the handles that matter are on its target, while the link
  // itself is what would go.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // O_NOFOLLOW covers a link put in place after the lstat, and O_NONBLOCK keeps a FIFO from
  // holding up the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const auto until = std::chrono::steady_clock::now() + kForkWindow;
  // Offset 3 + 2 = 5 is the deny-delete marker. The probe has a description of its own, so handles
  // of this very process count as others too.
  bool denied = markerHeldByOther(fd, kDenyRead + 2);
  // Looks again every 2 ms and stops as soon as the marker is free. A real denial therefore takes
  // the full 250 ms to be reported.
  while (denied && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    denied = markerHeldByOther(fd, kDenyRead + 2);
  }
  ::close(fd);  // the probe holds no locks, so closing it drops nobody's
  return denied;
}

// The event is set last, because a thread woken by it may read the two result fields at once.
void complete(win::OVERLAPPED* ov, uintptr_t status, DWORD transferred) {
  ov->Internal = status;
  ov->InternalHigh = transferred;
  if (ov->hEvent) win::SetEvent(ov->hEvent);
}

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. Offset
// 0x10 with OffsetHigh 1 gives 0x100000010.
uint64_t overlappedOffset(const win::OVERLAPPED* ov) {
  return uint64_t{ov->Offset} | (uint64_t{ov->OffsetHigh} << 32);
}

// A byte range as the caller asked for it, before any clipping for the kernel, so that unlock can
// find it again by exact offset and length.
struct LockRange {
  uint64_t offset;
  uint64_t length;
  bool exclusive;
  bool overlaps(uint64_t off, uint64_t len) const {
    if (length == 0 || len == 0) return false;
    // Ends are exclusive, and a sum that wraps is held at UINT64_MAX. A range at 10 of length 5
    // ends at 15, so one starting at 15 only touches it and does not overlap.
    uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    uint64_t otherEnd = off + len < off ? UINT64_MAX : off + len;
    return offset < otherEnd && off < end;
  }
};

// Owns up to three descriptors of one file: fd_ for data, markerFd_ for the share markers and
// lockFd_ for byte ranges. The last two may be fd_ itself. The Windows access mask is checked here
// in each call, apart from what the host descriptor would allow.
class FileObject final : public IoObject {
 public:
  // Takes over fd: from here on the destructor closes it, so the caller must not.
  FileObject(int fd, DWORD access, bool overlapped, std::string path = {})
      : fd_(fd), access_(access), overlapped_(overlapped), path_(std::move(path)) {}
  ~FileObject() override {
    // Either field may merely repeat fd_, and closing the same number twice could hit a descriptor
    // another thread has just opened. Closing the descriptions also releases the locks and markers
    // they hold.
    if (lockFd_ >= 0 && lockFd_ != fd_) ::close(lockFd_);
    if (markerFd_ >= 0 && markerFd_ != fd_) ::close(markerFd_);
    ::close(fd_);
  }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  const char* kind() const override { return "file"; }
  // A file handle is signalled whenever no I/O of its own is in flight, and
  // all file I/O here completes before the call returns.
  DWORD tryWait() override { return win::WAIT_OBJECT_0; }

  BOOL read(void* buffer, DWORD size, DWORD* transferred, win::OVERLAPPED* ov) override {
    // Cleared first, so each failure below leaves a count of zero.
    if (transferred) *transferred = 0;
    if (!wantsRead(access_)) return fail(win::ERROR_ACCESS_DENIED);
    // An overlapped handle keeps no usable file position, so each transfer must bring its own
    // offset.
    if (overlapped_ && !ov) return fail(win::ERROR_INVALID_PARAMETER);
    if (size > 0 && !buffer) return fail(win::ERROR_INVALID_PARAMETER);
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    if (ov) {
      uint64_t off = overlappedOffset(ov);
      // pread may return less than asked, so the loop goes on until the request is filled or the
      // file ends. An interrupted call is repeated without losing what is already read.
      while (done < size) {
        ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failOverlapped(ov, errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
      }
      // pread leaves the file position alone, but on a synchronous handle it must follow the
      // transfer: 20 bytes read at offset 100 leave it at 120.
      if (!overlapped_) ::lseek(fd_, static_cast<off_t>(off + done), SEEK_SET);
      // With an OVERLAPPED, reading at the end of the file is an error. The plain branch below
      // instead returns TRUE with a count of zero, and a request for zero bytes succeeds in both.
      if (done == 0 && size > 0) {
        complete(ov, kStatusEndOfFile, 0);
        return fail(win::ERROR_HANDLE_EOF);
      }
      complete(ov, kStatusSuccess, static_cast<DWORD>(done));
    } else {
      while (done < size) {
        ssize_t n = ::read(fd_, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(winErrorFromErrno(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
      }
    }
    if (transferred) *transferred = static_cast<DWORD>(done);
    win::SetLastError(win::ERROR_SUCCESS);
    return TRUE;
  }

  BOOL write(const void* buffer, DWORD size, DWORD* transferred, win::OVERLAPPED* ov) override {
    if (transferred) *transferred = 0;
    if (!wantsWrite(access_)) return fail(win::ERROR_ACCESS_DENIED);
    if (overlapped_ && !ov) return fail(win::ERROR_INVALID_PARAMETER);
    if (size > 0 && !buffer) return fail(win::ERROR_INVALID_PARAMETER);
    const auto* in = static_cast<const char*>(buffer);
    size_t done = 0;
    if (ov) {
      // The start is fixed once, before the loop, so that later rounds after a short write
      // continue from it.
      off_t off;
      // An offset with all bits set in both halves is no position but a request to append.
      if (ov->Offset == 0xFFFFFFFF && ov->OffsetHigh == 0xFFFFFFFF) {
        off = ::lseek(fd_, 0, SEEK_END);  // write at the end of the file
        if (off < 0) return failOverlapped(ov, errno);
      } else {
        off = static_cast<off_t>(overlappedOffset(ov));
      }
      while (done < size) {
        ssize_t n = ::pwrite(fd_, in + done, size - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failOverlapped(ov, errno);
        done += static_cast<size_t>(n);
      }
      // As in read, a synchronous handle's position moves to just after the bytes transferred.
      if (!overlapped_) ::lseek(fd_, off + static_cast<off_t>(done), SEEK_SET);
      complete(ov, kStatusSuccess, static_cast<DWORD>(done));
    } else {
      while (done < size) {
        ssize_t n = ::write(fd_, in + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(winErrorFromErrno(errno));
        done += static_cast<size_t>(n);
      }
    }
    if (transferred) *transferred = static_cast<DWORD>(done);
    win::SetLastError(win::ERROR_SUCCESS);
    return TRUE;
  }

  // Never waits and so ignores the wait argument: the result was stored before read, write or lock
  // returned.
  BOOL getOverlappedResult(win::OVERLAPPED* ov, DWORD* transferred, BOOL) override {
    if (!ov) return fail(win::ERROR_INVALID_PARAMETER);
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal == kStatusSuccess) return TRUE;
    // Must be tested before the general case: the low 16 bits of 0xC0000011 are 0x11, which would
    // come out as an unrelated error code.
    if (ov->Internal == kStatusEndOfFile) return fail(win::ERROR_HANDLE_EOF);
    // Undoes what failOverlapped packed: 0xC0000005 gives back error 5.
    return fail(static_cast<DWORD>(ov->Internal & 0xFFFF));
  }

  BOOL flush() override {
    if (!wantsWrite(access_)) return fail(win::ERROR_ACCESS_DENIED);
    if (::fsync(fd_) != 0) return fail(winErrorFromErrno(errno));
    return TRUE;
  }

  // The descriptor's own object: a link only when it was opened as itself.
  BOOL information(win::BY_HANDLE_FILE_INFORMATION* out) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(winErrorFromErrno(errno));
    *out = {};
    DWORD attrs = S_ISDIR(st.st_mode) ? win::FILE_ATTRIBUTE_DIRECTORY : win::FILE_ATTRIBUTE_ARCHIVE;
    if (S_ISLNK(st.st_mode)) attrs |= win::FILE_ATTRIBUTE_REPARSE_POINT;
    // Read-only is taken from the owner's write bit alone, the same rule GetFileAttributesW uses.
    if (!(st.st_mode & S_IWUSR)) attrs |= win::FILE_ATTRIBUTE_READONLY;
    out->dwFileAttributes = attrs;
    out->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    out->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    out->nFileSizeLow = static_cast<DWORD>(st.st_size);
    out->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    // Device and inode together identify the file, so two handles can be compared through the
    // volume serial number and these two halves.
    out->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    out->nFileIndexLow = static_cast<DWORD>(st.st_ino);
    return TRUE;
  }

  // The entry goes only while the name still leads to this object: a file
  // or link planted there since the open is not this handle's to remove.
  BOOL deleteThroughHandle() {
    // A link opened as itself is stored with access 0, so its right to be deleted is remembered in
    // linkItself_ instead.
    if (!(access_ & win::DELETE) && !linkItself_) return fail(win::ERROR_ACCESS_DENIED);
    if (path_.empty()) return fail(win::ERROR_INVALID_HANDLE);
    struct stat mine {
    }, named{};
    // fstat describes the open object and lstat whatever bears the name now. lstat is needed so
    // that a link is compared as itself rather than as its target.
    if (::fstat(fd_, &mine) != 0) return fail(winErrorFromErrno(errno));
    if (::lstat(path_.c_str(), &named) != 0) return fail(pathError(errno, path_));
    if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
      return fail(win::ERROR_FILE_NOT_FOUND);
    }
    if (deleteDenied(path_)) return fail(win::ERROR_SHARING_VIOLATION);
    if (::unlink(path_.c_str()) != 0) return fail(pathError(errno, path_));
    return TRUE;
  }
  // CreateFileW calls this before the handle is handed out, so the flag needs no lock.
  void markLinkItself() { linkItself_ = true; }

  BOOL size(win::LARGE_INTEGER* out) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(winErrorFromErrno(errno));
    out->QuadPart = st.st_size;
    return TRUE;
  }

  BOOL seek(win::LONGLONG distance, win::LONGLONG* result, DWORD method) {
    int whence;
    switch (method) {
      case win::FILE_BEGIN:
        whence = SEEK_SET;
        break;
      case win::FILE_CURRENT:
        whence = SEEK_CUR;
        break;
      case win::FILE_END:
        whence = SEEK_END;
        break;
      default:
        return fail(win::ERROR_INVALID_PARAMETER);
    }
    off_t r = ::lseek(fd_, static_cast<off_t>(distance), whence);
    // The origin is valid by now, so EINVAL means the new position would be negative, such as 10
    // bytes back from the end of a 4-byte file. Going past the end is allowed and does not grow
    // the file.
    if (r < 0) return fail(errno == EINVAL ? win::ERROR_NEGATIVE_SEEK : winErrorFromErrno(errno));
    if (result) *result = r;
    return TRUE;
  }

  // The share markers go on a readable description of the handle's own.
  bool enterShareMode(DWORD share) {
    if (!wantsRead(access_) && !wantsWrite(access_) && !wantsDelete(access_)) return true;
    // O_PATH is part of the mask because such a descriptor otherwise looks like O_RDONLY, yet
    // cannot carry locks.
    int accmode = ::fcntl(fd_, F_GETFL) & (O_ACCMODE | O_PATH);
    if (accmode == O_RDONLY || accmode == O_RDWR) {
      markerFd_ = fd_;
    } else {
      // Opening through /proc/self/fd gives a new description of the same file, even if its name
      // has since been changed. A write-only handle needs this, since the markers are read locks.
      std::string self = "/proc/self/fd/" + std::to_string(fd_);
      markerFd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    return enterShare(markerFd_, access_, share);
  }

  // Works in three steps: check this handle's own ranges, wait for the kernel's lock, then record
  // the range. The mutex is free during the wait, which may be long, so that another thread can
  // still unlock a range of this handle.
  BOOL lock(DWORD flags, uint64_t offset, uint64_t length, win::OVERLAPPED* ov) {
    bool exclusive = flags & win::LOCKFILE_EXCLUSIVE_LOCK;
    // A range may not start among the share markers. One that starts below and reaches into them
    // is cut short by rangeLock.
    if (offset >= static_cast<uint64_t>(kMarkerBase)) return fail(win::ERROR_INVALID_PARAMETER);
    int fd;
    {
      std::lock_guard guard(mu_);
      // An exclusive range overlapping one this handle holds would wait on
      // itself for ever; Windows refuses it, and so do we.
      for (const auto& r : ranges_) {
        // Two shared ranges may overlap. The kernel would not report the other cases, as locks of
        // one description never conflict with each other but replace one another.
        if (r.overlaps(offset, length) && (r.exclusive || exclusive)) {
          return fail(win::ERROR_LOCK_VIOLATION);
        }
      }
      // Fetched under the mutex because the first call may open the descriptor and set the field.
      fd = lockFdLocked();
    }
    // To fcntl a length of 0 means everything up to the end of the file, so an empty range is only
    // recorded and never reaches the kernel.
    if (length > 0) {
      struct flock fl = rangeLock(exclusive ? F_WRLCK : F_RDLCK, offset, length);
      int cmd = (flags & win::LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW;
      while (::fcntl(fd, cmd, &fl) != 0) {
        if (errno == EINTR) continue;
        // POSIX allows either value for a range held by somebody else.
        if (errno == EAGAIN || errno == EACCES) return fail(win::ERROR_LOCK_VIOLATION);
        return fail(winErrorFromErrno(errno));
      }
    }
    {
      std::lock_guard guard(mu_);
      // Recorded only once granted. The same shared range locked twice is listed twice and needs
      // two unlocks.
      ranges_.push_back({offset, length, exclusive});
    }
    if (ov) complete(ov, kStatusSuccess, 0);
    win::SetLastError(win::ERROR_SUCCESS);
    return TRUE;
  }

  // Releases only a range given exactly as it was locked: after locking 0 to 100, asking for 0 to
  // 50 is ERROR_NOT_LOCKED.
  BOOL unlock(uint64_t offset, uint64_t length) {
    std::lock_guard guard(mu_);
    auto it = ranges_.begin();
    for (; it != ranges_.end(); ++it) {
      if (it->offset == offset && it->length == length) break;
    }
    if (it == ranges_.end()) return fail(win::ERROR_NOT_LOCKED);
    // Removed first, so the search below sees only what the handle still holds.
    ranges_.erase(it);
    if (length == 0) return TRUE;
    // The kernel merges the shared ranges of one description: release only
    // the bytes no other range of this handle still covers.
    auto endOf = [](uint64_t off, uint64_t len) {
      return off + len < off ? UINT64_MAX : off + len;
    };
    uint64_t end = endOf(offset, length);
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    // Each remaining range is clipped to the part inside the one being released.
    for (const auto& r : ranges_) {
      if (r.overlaps(offset, length)) {
        kept.emplace_back(std::max(offset, r.offset), std::min(end, endOf(r.offset, r.length)));
      }
    }
    // Sorted by start, the covered parts can be passed once from left to right, releasing the gaps
    // between them.
    std::sort(kept.begin(), kept.end());
    int fd = lockFdLocked();
    // Needs to be greater than from: a length of 0 would unlock up to the end of the file. Both
    // uses below test for that.
    auto release = [&](uint64_t from, uint64_t to) {
      struct flock fl = rangeLock(F_UNLCK, from, to - from);
      return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    };
    // Everything before cursor is dealt with. Releasing 0 to 100 while 20 to 30 and 25 to 60 are
    // still held unlocks 0 to 20, moves the cursor to 30 and then 60, and finally unlocks 60 to
    // 100.
    uint64_t cursor = offset;
    for (const auto& [from, to] : kept) {
      if (from > cursor && !release(cursor, from)) return fail(winErrorFromErrno(errno));
      // The maximum keeps a range nested in an earlier one from moving the cursor back over bytes
      // still held.
      cursor = std::max(cursor, to);
    }
    if (cursor < end && !release(cursor, end)) return fail(winErrorFromErrno(errno));
    return TRUE;
  }

 private:
  // The offset must be below kMarkerBase, or the subtraction would wrap.
  static struct flock rangeLock(short type, uint64_t offset, uint64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    // Ranges reaching past the share markers (a whole-file lock) stop short of them.
    uint64_t room = static_cast<uint64_t>(kMarkerBase) - offset;
    // A lock from 0 with length UINT64_MAX becomes 2^62 bytes, ending just before the first
    // marker. The limit also keeps the length within the signed off_t.
    fl.l_len = static_cast<off_t>(std::min(length, room));
    return fl;
  }

  // Windows lets a handle opened for reading only take an exclusive lock,
  // which POSIX ties to write access: such handles lock through a second
  // description of the same file, kept for all their locks.
  int lockFdLocked() {
    // The caller must hold mu_. The choice is made once and kept, because a lock taken through one
    // description cannot be released through another and would even conflict with it.
    if (lockFd_ >= 0) return lockFd_;
    lockFd_ = fd_;
    if (!(wantsRead(access_) && wantsWrite(access_))) {
      std::string self = "/proc/self/fd/" + std::to_string(fd_);
      int other = ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
      // If the file cannot be reopened for writing, the handle goes on locking through fd_.
      if (other >= 0) lockFd_ = other;
    }
    return lockFd_;
  }

  BOOL failOverlapped(win::OVERLAPPED* ov, int e) {
    DWORD code = winErrorFromErrno(e);
    // Keeps the error code in the low bits, where getOverlappedResult looks for it.
    ov->Internal = 0xC0000000u | code;
    ov->InternalHigh = 0;
    return fail(code);
  }

  int fd_;
  DWORD access_;
  bool overlapped_;
  // The host path at the time of opening, used only for deletion. The file may have been renamed
  // since, hence the identity check there.
  std::string path_;
  bool linkItself_ = false;
  // Guards ranges_ and lockFd_, which are the fields that change after the handle has been opened.
  std::mutex mu_;
  // Stays -1 until the first lock, then holds either fd_ or a second descriptor.
  int lockFd_ = -1;
  // Stays -1 for a handle that takes no part in sharing.
  int markerFd_ = -1;
  std::vector<LockRange> ranges_;
};

// Only the letters A to Z are folded, which is enough for a prefix in plain ASCII, so "PIPE" in
// capitals matches as well.
bool isPipeName(std::u16string_view name) {
  constexpr std::u16string_view prefix = u"\\\\.\\pipe\\";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The shared pointer keeps the object alive for the length of the call, even if another thread
// closes the handle meanwhile.
std::shared_ptr<FileObject> fileOf(win::HANDLE h) {
  return lookupHandleAs<FileObject>(h);
}

}  // namespace
}  // namespace winsim

namespace win {

using winsim::fail;

// The steps depend on their order: open without changing contents, check the kind of file, enter
// the share mode, then truncate, and only then create the handle. A refused open therefore never
// empties a file others are using.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  // The null test comes first because a string view cannot be made from a null pointer. Pipe names
  // leave here, before they would be treated as host paths.
  if (fileName && winsim::isPipeName(fileName)) {
    return winsim::openNamedPipeClient(fileName, desiredAccess, flagsAndAttributes,
                                       flagsAndAttributes & SECURITY_VALID_SQOS_FLAGS);
  }
  std::string path;
  DWORD pathErr = 0;
  if (!winsim::hostPathFromWide(fileName, path, pathErr)) {
    SetLastError(pathErr);
    return INVALID_HANDLE_VALUE;
  }
  bool read = winsim::wantsRead(desiredAccess);
  bool write = winsim::wantsWrite(desiredAccess);
  int flags = O_CLOEXEC | O_NOCTTY;
  // Access without read or write, such as attributes or DELETE alone, still needs some mode and
  // gets O_RDONLY.
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  // A handle that may only append writes at the end, whoever wrote last.
  if ((desiredAccess & FILE_APPEND_DATA) &&
      !(desiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) {
    // Any broader write right rules this out, since O_APPEND would send every write to the end.
    flags |= O_APPEND;
  }
  // Never wait in open on a FIFO or device: Windows has none among files.
  flags |= O_NONBLOCK;
  // The last component is never followed; a link there opens as itself.
  const bool linkItself = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
  if (linkItself) flags |= O_NOFOLLOW;

  // create insists on a new file, mayCreate takes an old or a new one, and truncate empties one
  // that was there. OPEN_EXISTING leaves all three false.
  bool create = false, mayCreate = false, truncate = false;
  switch (creationDisposition) {
    case CREATE_NEW:
      create = true;
      break;
    case CREATE_ALWAYS:
      mayCreate = truncate = true;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      mayCreate = true;
      break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }

  // Set only for dispositions that can change the disk, and alive until the function returns, so
  // it spans the truncation as well.
  std::optional<winsim::crashpoint::Scope> crash;
  if (create || mayCreate || truncate)
    crash.emplace("CreateFileW", winsim::crashpoint::pathSummary(fileName));
  // Created files belong to the user alone, as the program's secrets need;
  // an ".exe" is an image the user may start, as on Windows.
  const mode_t kMode = winsim::isImageName(path) ? 0700 : 0600;
  bool openedLink = false;
  // Returns a descriptor, or a negative value with errno from the last open tried, which the
  // callers below rely on.
  auto openPath = [&](int extra) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | extra, kMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES && desiredAccess == 0) {
      // O_PATH needs no permission on the file itself, so the attributes of an unreadable file can
      // still be queried.
      fd = ::open(path.c_str(),
                  O_PATH | O_CLOEXEC | (linkItself ? O_NOFOLLOW : 0));  // attributes only
    }
    // O_NOFOLLOW makes open fail with ELOOP on a link. Together with O_PATH it opens the link
    // itself, which then counts as opened as a link.
    if (fd < 0 && errno == ELOOP && linkItself && !(extra & O_CREAT)) {
      fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) openedLink = true;
    }
    return fd;
  };
  int fd = -1;
  bool existed = true;
  if (create) {
    // O_EXCL makes the test and the creation one step, and also refuses a link as the last
    // component.
    fd = openPath(O_CREAT | O_EXCL);
    existed = false;
    if (fd < 0 && errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
  } else if (mayCreate) {
    // Opening and creating are tried in turn, because O_CREAT alone would not tell whether the
    // file was there before. If another process creates or removes it in between, the next round
    // settles it. The limit ends the case of a link with no target, where open says ENOENT and
    // creation says EEXIST each time.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      fd = openPath(0);
      existed = true;
      if (fd >= 0 || errno != ENOENT) break;
      fd = openPath(O_CREAT | O_EXCL);
      existed = false;
      if (fd < 0 && errno != EEXIST) break;
    }
  } else {
    fd = openPath(0);
  }
  if (fd < 0) {
    SetLastError(winsim::pathError(errno, path));
    return INVALID_HANDLE_VALUE;
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may change errno.
    int e = errno;
    ::close(fd);
    SetLastError(winsim::winErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS. FIFOs, sockets and devices are refused,
  // and a link passes only when it was opened as itself.
  if ((S_ISDIR(st.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) ||
      !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || (openedLink && S_ISLNK(st.st_mode)))) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was wanted for the open alone and is taken off for later transfers. An O_PATH
  // descriptor does not accept F_SETFL, so it is left as it is.
  if (!(fl & O_PATH) && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    SetLastError(winsim::winErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  // A link opened as itself holds no data: no access to share or to use.
  auto object = std::make_shared<winsim::FileObject>(
      fd, openedLink ? 0 : desiredAccess, flagsAndAttributes & FILE_FLAG_OVERLAPPED, path);
  if (openedLink && (desiredAccess & DELETE)) object->markLinkItself();
  if (!object->enterShareMode(shareMode)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;  // object closes the descriptor
  }
  // Truncate only once the share check has let the handle in.
  if (truncate && existed && ::ftruncate(fd, 0) != 0) {
    SetLastError(winsim::winErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = winsim::insertHandle(std::move(object));
  // Callers tell an opened file from a created one by this value after success, so it is set last,
  // when no other call can replace it.
  SetLastError(existed &&
                       (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return h;
}

// Goes through the IoObject interface, so handles of other kinds that implement it are served by
// the same call.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              LPOVERLAPPED overlapped) {
  auto io = winsim::lookupHandleAs<winsim::IoObject>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->read(buffer, numberOfBytesToRead, numberOfBytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite,
               LPDWORD numberOfBytesWritten, LPOVERLAPPED overlapped) {
  auto io = winsim::lookupHandleAs<winsim::IoObject>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->write(buffer, numberOfBytesToWrite, numberOfBytesWritten, overlapped);
}

// The scope opens before the lookup, so it also covers calls with an invalid handle.
BOOL FlushFileBuffers(HANDLE file) {
  winsim::crashpoint::Scope crash("FlushFileBuffers", winsim::crashpoint::handleSummary(file));
  auto io = winsim::lookupHandleAs<winsim::IoObject>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->flush();
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD numberOfBytesTransferred,
                         BOOL wait) {
  auto io = winsim::lookupHandleAs<winsim::IoObject>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->getOverlappedResult(overlapped, numberOfBytesTransferred, wait);
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  auto io = winsim::lookupHandleAs<winsim::IoObject>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  return io->cancelIo(overlapped);
}

BOOL CancelIo(HANDLE file) {
  auto io = winsim::lookupHandleAs<winsim::IoObject>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  // Nothing pending is no failure here, unlike CancelIoEx.
  if (io->cancelIo(nullptr)) return TRUE;
  return GetLastError() == ERROR_NOT_FOUND ? TRUE : FALSE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
  auto f = winsim::fileOf(file);
  // A second lookup of any kind of object tells a live handle that is no file from a handle that
  // does not exist.
  if (!f) return fail(winsim::lookupHandle(file) ? winsim::kNotAFile : ERROR_INVALID_HANDLE);
  if (!fileSize) return fail(ERROR_INVALID_PARAMETER);
  return f->size(fileSize);
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  auto f = winsim::fileOf(file);
  if (!f) return fail(winsim::lookupHandle(file) ? winsim::kNotAFile : ERROR_INVALID_HANDLE);
  if (!information) return fail(ERROR_INVALID_PARAMETER);
  return f->information(information);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                      DWORD moveMethod) {
  auto f = winsim::fileOf(file);
  if (!f) return fail(winsim::lookupHandle(file) ? winsim::kNotAFile : ERROR_INVALID_HANDLE);
  // A local takes the result, so the caller's variable is untouched when the seek fails.
  LONGLONG result = 0;
  if (!f->seek(distanceToMove.QuadPart, &result, moveMethod)) return FALSE;
  if (newFilePointer) newFilePointer->QuadPart = result;
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass,
                                LPVOID information, DWORD bufferSize) {
  auto f = winsim::fileOf(file);
  if (!f) return fail(winsim::lookupHandle(file) ? winsim::kNotAFile : ERROR_INVALID_HANDLE);
  if (infoClass != FileDispositionInfo) return fail(ERROR_INVALID_PARAMETER);
  if (!information || bufferSize < sizeof(FILE_DISPOSITION_INFO)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Deletion happens at once when asked for, so a request not to delete has nothing to take back.
  if (!static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile) return TRUE;
  winsim::crashpoint::Scope crash("SetFileInformationByHandle",
                                  winsim::crashpoint::handleSummary(file));
  return f->deleteThroughHandle();
}

BOOL DeleteFileW(LPCWSTR fileName) {
  winsim::crashpoint::Scope crash("DeleteFileW", winsim::crashpoint::pathSummary(fileName));
  // A nonzero result is returned as the error before anything on disk is touched.
  if (DWORD f = winsim::net::faultHit("DeleteFileW")) return fail(f);
  std::string path;
  DWORD err = 0;
  if (!winsim::hostPathFromWide(fileName, path, err)) return fail(err);
  if (winsim::deleteDenied(path)) return fail(ERROR_SHARING_VIOLATION);
  // unlink removes a link itself, never its target.
  if (::unlink(path.c_str()) != 0) return fail(winsim::pathError(errno, path));
  return TRUE;
}

namespace {

// The file at from copied beside to, then renamed over it (or refused when
// to exists and replace is false); from goes last.
BOOL copyThenRename(const std::string& from, const std::string& to, bool replace, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(winsim::pathError(errno, from));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(ERROR_ACCESS_DENIED);
  }
  // The temporary file lies in the target's folder, so the final rename stays within one file
  // system. Anyone opening the target sees the old file or the complete new one, never a part.
  std::string tmp = winsim::parentOf(to) + "/.winsim-move-XXXXXX";
  // mkostemp writes the chosen name into the string in place, and tmp is used under that name from
  // here on.
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return fail(winsim::pathError(errno, to));
  }
  // Takes the error by value, as the closes and the unlink may change errno. The source is still
  // whole whenever this runs.
  auto abandon = [&](int e) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return fail(winsim::winErrorFromErrno(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) break;
    // A write may take only part of the buffer, so the rest is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno);
      off += w;
    }
  }
  // Set through the descriptor, which the umask does not affect. mkostemp creates the file for its
  // owner only, so the source's mode has to be put back.
  if (::fchmod(out, st.st_mode & 07777) != 0) return abandon(errno);
  // The data goes to storage before the rename, so that after a crash the new name does not lead
  // to an incomplete file.
  if (sync && ::fsync(out) != 0) return abandon(errno);
  int r = replace ? ::rename(tmp.c_str(), to.c_str())
                  : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // With RENAME_NOREPLACE this also catches a target that appeared during the copy.
  if (r != 0) return abandon(errno);
  ::close(in);
  ::close(out);
  ::unlink(from.c_str());
  return TRUE;
}

// Flushing a file does not cover its folder entry; the folder itself must be flushed for a new or
// removed name to last.
bool syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  constexpr DWORD known =
      MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  // Unknown flags are refused rather than ignored, so a caller never gets a move that lacks
  // something it asked for.
  if (!newFileName || (flags & ~known)) return fail(ERROR_INVALID_PARAMETER);
  winsim::crashpoint::Scope crash("MoveFileExW", winsim::crashpoint::pathSummary(existingFileName) +
                                                     " -> " +
                                                     winsim::crashpoint::pathSummary(newFileName));
  if (DWORD f = winsim::net::faultHit("MoveFileExW")) return fail(f);
  std::string from, to;
  DWORD err = 0;
  if (!winsim::hostPathFromWide(existingFileName, from, err)) return fail(err);
  if (!winsim::hostPathFromWide(newFileName, to, err)) return fail(err);
  bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  bool sync = flags & MOVEFILE_WRITE_THROUGH;

  struct stat src {};
  // lstat, because a link is moved as itself and its target does not matter.
  if (::lstat(from.c_str(), &src) != 0) return fail(winsim::pathError(errno, from));
  if (winsim::deleteDenied(from)) return fail(ERROR_SHARING_VIOLATION);
  struct stat dst {};
  // This test picks the error Windows gives. The no-replace rename below still guards against a
  // target that appears after it.
  if (::lstat(to.c_str(), &dst) == 0) {
    if (!replace) return fail(ERROR_ALREADY_EXISTS);
    // Windows replaces files only, and never one held open without delete sharing.
    if (S_ISDIR(dst.st_mode) || winsim::deleteDenied(to)) return fail(ERROR_ACCESS_DENIED);
  }

  winsim::markImage(from, to, src);
  int r;
  if (replace) {
    r = ::rename(from.c_str(), to.c_str());
  } else {
    r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // EINVAL is how renameat2 reports a flag the file system lacks. Only regular files take this
    // way, as folders cannot be hard linked. link also fails when the target exists, so nothing is
    // replaced.
    if (r != 0 && errno == EINVAL && S_ISREG(src.st_mode)) {
      // A file system without no-replace renames: a hard link is just as atomic.
      r = ::link(from.c_str(), to.c_str());
      if (r == 0) ::unlink(from.c_str());
    }
  }
  if (r != 0) {
    int e = errno;
    // EXDEV means the two paths lie on different file systems, which a rename cannot cross.
    // copyThenRename has already set the error when it fails.
    if (e == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
      if (!copyThenRename(from, to, replace, sync)) return FALSE;
    } else {
      // The source was found above, so ENOENT is put down to the target's folder.
      return fail(e == ENOENT ? winsim::missingError(to) : winsim::winErrorFromErrno(e));
    }
  }
  if (sync) {
    // A move changes an entry in both folders, so both are flushed, or just one when they are the
    // same. A failure reported here comes after the move has taken place.
    std::string toDir = winsim::parentOf(to), fromDir = winsim::parentOf(from);
    if (!syncFolder(toDir)) return fail(winsim::winErrorFromErrno(errno));
    if (fromDir != toDir && !syncFolder(fromDir)) {
      return fail(winsim::winErrorFromErrno(errno));
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD numberOfBytesToLockLow,
                DWORD numberOfBytesToLockHigh, LPOVERLAPPED overlapped) {
  auto f = winsim::fileOf(file);
  if (!f) return fail(winsim::lookupHandle(file) ? winsim::kNotAFile : ERROR_INVALID_HANDLE);
  // The OVERLAPPED is required even on a synchronous handle, since it carries the start of the
  // range.
  if (reserved != 0 || !overlapped ||
      (flags & ~(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY))) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  uint64_t length = uint64_t{numberOfBytesToLockLow} | (uint64_t{numberOfBytesToLockHigh} << 32);
  return f->lock(flags, winsim::overlappedOffset(overlapped), length, overlapped);
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD numberOfBytesToUnlockLow,
                  DWORD numberOfBytesToUnlockHigh, LPOVERLAPPED overlapped) {
  auto f = winsim::fileOf(file);
  if (!f) return fail(winsim::lookupHandle(file) ? winsim::kNotAFile : ERROR_INVALID_HANDLE);
  if (reserved != 0 || !overlapped) return fail(ERROR_INVALID_PARAMETER);
  uint64_t length =
      uint64_t{numberOfBytesToUnlockLow} | (uint64_t{numberOfBytesToUnlockHigh} << 32);
  // Offset and length must repeat those given to LockFileEx, as unlock looks for an exact match.
  return f->unlock(winsim::overlappedOffset(overlapped), length);
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  std::string path;
  DWORD err = 0;
  if (!winsim::hostPathFromWide(fileName, path, err)) {
    SetLastError(err);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastError(winsim::pathError(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the kind of what it names is looked at, never its attributes.
    struct stat target {};
    // A link whose target is missing counts as a file. Links return here, so they never get the
    // read-only attribute.
    bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT |
           (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
  }
  DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
  return attrs;
}

}  // namespace win
