#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win/fileapi.h"
#include "platform/win/synchapi.h"
#include "testbed/topology/child_process.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {
namespace {

using namespace win;

class FileTest : public HostTest {
 protected:
  std::u16string path(const std::string& name) { return wide((dir_ / name).string()); }
  HANDLE open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
              DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
};

TEST_F(FileTest, CreationDispositions) {
  struct Case {
    const char* name;
    bool exists;
    DWORD disposition;
    DWORD access;
    bool opens;
    DWORD lastError;                     // after the call, success or not
    std::optional<std::string> content;  // the file afterwards
  };
  const Case cases[] = {
      {"create new, absent", false, CREATE_NEW, GENERIC_WRITE, true, ERROR_SUCCESS, ""},
      {"create new, present", true, CREATE_NEW, GENERIC_WRITE, false, ERROR_FILE_EXISTS, "old"},
      {"create always, absent", false, CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_SUCCESS, ""},
      {"create always, present", true, CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_ALREADY_EXISTS,
       ""},
      {"open existing, absent", false, OPEN_EXISTING, GENERIC_READ, false, ERROR_FILE_NOT_FOUND,
       std::nullopt},
      {"open existing, present", true, OPEN_EXISTING, GENERIC_READ, true, ERROR_SUCCESS, "old"},
      {"open always, absent", false, OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, true, ERROR_SUCCESS,
       ""},
      {"open always, present", true, OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, true,
       ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing, present", true, TRUNCATE_EXISTING, GENERIC_WRITE, true, ERROR_SUCCESS,
       ""},
      {"truncate existing, absent", false, TRUNCATE_EXISTING, GENERIC_WRITE, false,
       ERROR_FILE_NOT_FOUND, std::nullopt},
      {"truncate without write access", true, TRUNCATE_EXISTING, GENERIC_READ, false,
       ERROR_INVALID_PARAMETER, "old"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "f" + std::to_string(i++);
    if (c.exists) writeFile(dir_ / name, "old");
    HANDLE h = open(name, c.access, 0, c.disposition);
    DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(err, c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.content) {
      EXPECT_EQ(readFile(dir_ / name), *c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / name));
    }
  }
  // A missing folder on the way is a missing path, not a missing file.
  EXPECT_EQ(open("nowhere/x", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, CreatedFilesAreTheUsersAlone) {
  HANDLE h = open("secret", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, ShareModesBetweenHandles) {
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  };
  const Case cases[] = {
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  writeFile(dir_ / "shared", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    HANDLE a = open("shared", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = open("shared", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
    if (b == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(b);
    }
    CloseHandle(a);
  }
  // A refused CREATE_ALWAYS must not have truncated the file it was refused.
  HANDLE a = open("shared", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_EQ(open("shared", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(readFile(dir_ / "shared"), "x");
  // Deleting needs every open handle to share delete.
  EXPECT_FALSE(DeleteFileW(path("shared").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(a);
  EXPECT_TRUE(DeleteFileW(path("shared").c_str()));
  EXPECT_FALSE(DeleteFileW(path("shared").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A child forked while a handle was open shares its description until the
// child execs or dies; on Windows no such holder exists, so a delete or move
// right after the handle closed must not fail on it.
TEST_F(FileTest, AForkedChildDoesNotHoldAClosedHandleOpen) {
  writeFile(dir_ / "incoming", "incoming");
  HANDLE h = open("written", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = tessaline::testbed::forkTied();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    ::close(release[1]);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  CloseHandle(h);
  ::close(release[1]);  // the child now leaves, as one that execs would
  EXPECT_TRUE(MoveFileExW(path("written").c_str(), path("moved").c_str(), 0)) << GetLastError();
  EXPECT_TRUE(DeleteFileW(path("moved").c_str())) << GetLastError();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(FileTest, ShareModesHoldAcrossProcessesUntilTheHolderDies) {
  writeFile(dir_ / "held", "held");
  writeFile(dir_ / "incoming", "incoming");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = tessaline::testbed::forkTied();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE h = open("held", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    char c = h == INVALID_HANDLE_VALUE ? 'f' : 'o';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);  // the handle is never closed: dying must release it
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');

  EXPECT_EQ(open("held", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader = open("held", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading is shared";
  CloseHandle(reader);
  EXPECT_FALSE(DeleteFileW(path("held").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(path("incoming").c_str(), path("held").c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(readFile(dir_ / "held"), "held");

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  HANDLE writer = open("held", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  EXPECT_TRUE(
      MoveFileExW(path("incoming").c_str(), path("held").c_str(), MOVEFILE_REPLACE_EXISTING));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(FileTest, ReadWriteSeekAndOverlappedOffsets) {
  HANDLE h = open("data", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);

  LARGE_INTEGER to{}, pos{};
  to.QuadPart = -5;
  ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 6);
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  // At the end a plain read gives zero bytes and success.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  to.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

  // An overlapped record names the offset; at the end it reports ERROR_HANDLE_EOF.
  OVERLAPPED ov{};
  ov.Offset = 6;
  ASSERT_TRUE(WriteFile(h, "WORLD", 5, &n, &ov));
  ov = {};
  ov.Offset = 4;
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "o WO");
  DWORD got = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(got, 4u);
  ov = {};
  ov.Offset = 100;
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  // Overlapped work completes at once and signals the record's event.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(done, nullptr);
  ov = {};
  ov.hEvent = done;
  ASSERT_TRUE(ReadFile(h, buf, 5, &n, &ov));
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  EXPECT_EQ(std::string(buf, n), "hello");
  CloseHandle(done);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  CloseHandle(h);
  EXPECT_EQ(readFile(dir_ / "data"), "hello WORLD");

  // Access is checked per handle.
  h = open("data", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, MoveFileReplacesOrRefuses) {
  struct Case {
    const char* name;
    bool sourceExists;
    bool targetExists;
    DWORD flags;
    bool ok;
    DWORD error;
  };
  const Case cases[] = {
      {"replace with write-through", true, true, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
       true, 0},
      {"replace absent target", true, false, MOVEFILE_REPLACE_EXISTING, true, 0},
      {"plain move to a free name", true, false, 0, true, 0},
      {"existing target without replace", true, true, MOVEFILE_WRITE_THROUGH, false,
       ERROR_ALREADY_EXISTS},
      {"missing source", false, true, MOVEFILE_REPLACE_EXISTING, false, ERROR_FILE_NOT_FOUND},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = "src" + std::to_string(i), to = "dst" + std::to_string(i);
    ++i;
    if (c.sourceExists) writeFile(dir_ / from, "new");
    if (c.targetExists) writeFile(dir_ / to, "old");
    BOOL r = MoveFileExW(path(from).c_str(), path(to).c_str(), c.flags);
    EXPECT_EQ(r != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(std::filesystem::exists(dir_ / from), c.sourceExists);
      if (c.targetExists) {
        EXPECT_EQ(readFile(dir_ / to), "old");
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / from));
      EXPECT_EQ(readFile(dir_ / to), "new");
    }
  }
  EXPECT_FALSE(MoveFileExW(path("gone/src").c_str(), path("x").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A target held open without delete sharing cannot be replaced.
  writeFile(dir_ / "held", "held");
  writeFile(dir_ / "incoming", "incoming");
  HANDLE h = open("held", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(
      MoveFileExW(path("incoming").c_str(), path("held").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  EXPECT_EQ(readFile(dir_ / "held"), "held");
}

TEST_F(FileTest, MoveAcrossFileSystemsOnlyWhenCopyIsAllowed) {
  std::string tmpl = "/dev/shm/winsim-files-XXXXXX";
  struct stat shm {
  }, work{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &work) != 0 ||
      shm.st_dev == work.st_dev || !::mkdtemp(tmpl.data())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::filesystem::path other(tmpl);
  writeFile(other / "src", "across");
  ::chmod((other / "src").c_str(), 0640);
  writeFile(dir_ / "dst", "old");
  std::u16string from = wide((other / "src").string());

  EXPECT_FALSE(MoveFileExW(from.c_str(), path("dst").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(readFile(dir_ / "dst"), "old");
  EXPECT_TRUE(std::filesystem::exists(other / "src"));

  EXPECT_TRUE(
      MoveFileExW(from.c_str(), path("dst").c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(readFile(dir_ / "dst"), "across");
  EXPECT_FALSE(std::filesystem::exists(other / "src"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing of the copy is left beside the target.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "dst");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  std::filesystem::remove_all(other);
}

TEST_F(FileTest, BackslashSeparatedPathsNameHostPaths) {
  std::filesystem::create_directories(dir_ / "sub");
  std::string p = (dir_ / "sub" / "f").string();
  for (char& ch : p) {
    if (ch == '/') ch = '\\';
  }
  HANDLE h = CreateFileW(wide(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sub" / "f"));
  EXPECT_EQ(GetFileAttributesW(path("sub").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(path("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Attributes are the entry's own: a link is a reparse point, whatever it names
// and whether or not that exists.
TEST_F(FileTest, AttributesDoNotFollowLinks) {
  std::filesystem::create_directories(dir_ / "folder");
  writeFile((dir_ / "file").string(), "x");
  writeFile((dir_ / "locked").string(), "x");
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0444), 0);
  std::filesystem::create_symlink(dir_ / "locked", dir_ / "to-locked");
  std::filesystem::create_directory_symlink(dir_ / "folder", dir_ / "to-folder");
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    const char* name;
    DWORD want;
  };
  const Case cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE},
      {"locked", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {"folder", FILE_ATTRIBUTE_DIRECTORY},
      {"to-locked", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
      {"to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileAttributesW(path(c.name).c_str()), c.want) << c.name;
}

class LockTest : public FileTest {
 protected:
  HANDLE openLockFile() {
    return open("lock", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                OPEN_ALWAYS);
  }
  static BOOL lock(HANDLE h, DWORD flags, DWORD offset, DWORD length) {
    OVERLAPPED ov{};
    ov.Offset = offset;
    return LockFileEx(h, flags, 0, length, 0, &ov);
  }
  static BOOL unlock(HANDLE h, DWORD offset, DWORD length) {
    OVERLAPPED ov{};
    ov.Offset = offset;
    return UnlockFileEx(h, 0, length, 0, &ov);
  }
};

TEST_F(LockTest, HandlesOfOneProcessExcludeEachOther) {
  struct Case {
    DWORD first;
    DWORD firstOffset;
    DWORD second;
    DWORD secondOffset;
    bool secondLocks;
  };
  constexpr DWORD X = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  constexpr DWORD S = LOCKFILE_FAIL_IMMEDIATELY;
  const Case cases[] = {
      {X, 0, X, 0, false}, {X, 0, S, 0, false}, {S, 0, X, 0, false},
      {S, 0, S, 0, true},  {X, 0, X, 1, true},  // disjoint bytes
  };
  HANDLE a = openLockFile();
  HANDLE b = openLockFile();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "@" << c.firstOffset << " then " << c.second
                                    << "@" << c.secondOffset);
    ASSERT_TRUE(lock(a, c.first, c.firstOffset, 1));
    EXPECT_EQ(lock(b, c.second, c.secondOffset, 1) != FALSE, c.secondLocks);
    if (c.secondLocks) {
      EXPECT_TRUE(unlock(b, c.secondOffset, 1));
    } else {
      EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    }
    EXPECT_TRUE(unlock(a, c.firstOffset, 1));
    // Once released, the other handle gets it.
    EXPECT_TRUE(lock(b, c.second, c.secondOffset, 1));
    EXPECT_TRUE(unlock(b, c.secondOffset, 1));
  }
  // Only a range that is held can be unlocked, exactly as it was locked.
  EXPECT_FALSE(unlock(a, 0, 1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  ASSERT_TRUE(lock(a, X, 0, 4));
  EXPECT_FALSE(unlock(a, 0, 1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  // Closing a handle drops its locks.
  CloseHandle(a);
  EXPECT_TRUE(lock(b, X, 0, 4));
  CloseHandle(b);
}

TEST_F(LockTest, SharedRangesOfOneHandleStayHeldUntilEachIsUnlocked) {
  HANDLE a = openLockFile();
  HANDLE b = openLockFile();
  ASSERT_TRUE(lock(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 4));
  ASSERT_TRUE(lock(a, LOCKFILE_FAIL_IMMEDIATELY, 2, 4));
  ASSERT_TRUE(unlock(a, 0, 4));
  // Bytes 2..5 are still held shared by a.
  EXPECT_FALSE(lock(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 3, 1));
  EXPECT_TRUE(lock(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 2));
  ASSERT_TRUE(unlock(a, 2, 4));
  EXPECT_TRUE(lock(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 3, 1));
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(LockTest, WholeFileLockLeavesShareModesAlone) {
  HANDLE a = openLockFile();
  OVERLAPPED ov{};
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF,
                         0xFFFFFFFF, &ov));
  HANDLE b = openLockFile();
  ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(lock(b, LOCKFILE_FAIL_IMMEDIATELY, 0x7FFFFFFF, 1));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  ov = {};
  ASSERT_TRUE(UnlockFileEx(a, 0, 0xFFFFFFFF, 0xFFFFFFFF, &ov));
  EXPECT_TRUE(lock(b, LOCKFILE_FAIL_IMMEDIATELY, 0x7FFFFFFF, 1));
  CloseHandle(a);
  CloseHandle(b);
}

// True once the kernel lists a process waiting for a lock on the inode.
bool lockWaiterListed(ino_t ino) {
  std::ifstream in("/proc/locks");
  std::string line;
  std::string tag = ":" + std::to_string(ino) + " ";
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LockTest, LockBetweenProcessesFailsFastOrWaits) {
  HANDLE h = openLockFile();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(lock(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "lock").c_str(), &st), 0);

  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t child = tessaline::testbed::forkTied();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toParent[0]);
    HANDLE c = openLockFile();
    char verdict = 'f';
    if (c != INVALID_HANDLE_VALUE &&
        !lock(c, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1) &&
        GetLastError() == ERROR_LOCK_VIOLATION) {
      verdict = 'v';
    }
    (void)!::write(toParent[1], &verdict, 1);
    // Now wait for it; the parent releases once it sees us waiting.
    verdict = lock(c, LOCKFILE_EXCLUSIVE_LOCK, 0, 1) ? 'l' : 'f';
    (void)!::write(toParent[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(toParent[1]);
  char verdict = 0;
  ASSERT_EQ(::read(toParent[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'v') << "a held lock must fail at once with FAIL_IMMEDIATELY";

  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = lockWaiterListed(st.st_ino);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting) << "the blocking form must wait for the holder";
  ASSERT_TRUE(unlock(h, 0, 1));
  ASSERT_EQ(::read(toParent[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'l');
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(toParent[0]);
  CloseHandle(h);
}

}  // namespace
}  // namespace winsim_files_test
