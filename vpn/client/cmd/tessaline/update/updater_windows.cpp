#include "vpn/client/cmd/tessaline/update/updater_windows.h"

#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/exec.h"
#include "platform/win/fileapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/running_executable.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/update/update_digest.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBoxTitle = "Обновление Korvestane";
constexpr int kAttempts = 12;
constexpr auto kRetryPause = 250ms;
constexpr auto kWaitLimit = 60s;

base::Error pathCallError(std::string_view op, const std::string& path) {
  return base::errorf("%s %s: %w", op, path, base::winError(win::GetLastError()));
}

base::Error moveReplacing(const std::string& from, const std::string& to) {
  auto f = base::toUtf16(from);
  auto t = base::toUtf16(to);
  if (!f.ok()) return f.error();
  if (!t.ok()) return t.error();
  if (!win::MoveFileExW(f->c_str(), t->c_str(),
                        win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH)) {
    return pathCallError("rename " + from, to);
  }
  return base::Error();
}

base::Error removePath(const std::string& path) {
  auto w = base::toUtf16(path);
  if (!w.ok()) return w.error();
  if (!win::DeleteFileW(w->c_str())) return pathCallError("remove", path);
  return base::Error();
}

// What a path names, links followed.
enum class pathKind { regular, missing, other };
pathKind kindOf(const std::string& path, base::Error* err = nullptr) {
  auto w = base::toUtf16(path);
  if (!w.ok()) return pathKind::other;
  win::uniqueHandle h(win::CreateFileW(
      w->c_str(), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
      win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) {
    base::Error e = pathCallError("stat", path);
    if (err) *err = e;
    return isNotExist(e) ? pathKind::missing : pathKind::other;
  }
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(h.get(), &info)) {
    if (err) *err = pathCallError("stat", path);
    return pathKind::other;
  }
  return info.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY ? pathKind::other
                                                               : pathKind::regular;
}

bool samePathFold(const std::string& a, const std::string& b) {
  return base::equalFoldASCII(fs::path(a).lexically_normal().string(),
                              fs::path(b).lexically_normal().string());
}

std::string absolutePath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  return ec ? p : abs.lexically_normal().string();
}

// A new file beside target, never one that is there already, that the caller
// fills; removed by its guard unless kept.
struct tempFile {
  std::string path;
  win::uniqueHandle handle;
  bool keep = false;
  ~tempFile() {
    handle.close();
    if (!keep && !path.empty()) removePath(path);
  }
};

base::Error createTemp(const std::string& folder, tempFile& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      return base::newError("crypto random source failed");
    }
    std::string path =
        (fs::path(folder) / (".korvestane-" + std::to_string(r) + ".update")).string();
    auto w = base::toUtf16(path);
    if (!w.ok()) return w.error();
    win::HANDLE h = win::CreateFileW(w->c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                     win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) {
      win::DWORD code = win::GetLastError();
      if (code == win::ERROR_FILE_EXISTS || code == win::ERROR_ALREADY_EXISTS) continue;
      return base::errorf("open %s: %w", path, base::winError(code));
    }
    out.path = path;
    out.handle = win::uniqueHandle(h);
    return base::Error();
  }
  return base::newError("не удалось создать временный файл обновления");
}

// A flushed copy of from in a new temporary file beside folder's target.
base::Error copyToTemp(const std::string& from, const std::string& folder, tempFile& out) {
  if (base::Error err = createTemp(folder, out)) return err;
  auto w = base::toUtf16(from);
  if (!w.ok()) return w.error();
  win::uniqueHandle in(win::CreateFileW(w->c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                        nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  if (!in.ok()) return pathCallError("open", from);
  std::string buf(1u << 16, '\0');
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(in.get(), buf.data(), static_cast<win::DWORD>(buf.size()), &got, nullptr)) {
      return pathCallError("read", from);
    }
    if (got == 0) break;
    for (win::DWORD done = 0; done < got;) {
      win::DWORD wrote = 0;
      if (!win::WriteFile(out.handle.get(), buf.data() + done, got - done, &wrote, nullptr) ||
          wrote == 0) {
        return pathCallError("write", out.path);
      }
      done += wrote;
    }
  }
  if (!in.close()) return pathCallError("close", from);
  if (!win::FlushFileBuffers(out.handle.get())) return pathCallError("sync", out.path);
  if (!out.handle.close()) return pathCallError("close", out.path);
  return base::Error();
}

// What an installer killed while copying left behind; its names are ours
// alone, and a new run never takes one over.
void removeStaleTemps(const std::string& folder) {
  auto pattern = base::toUtf16((fs::path(folder) / ".korvestane-*.update").string());
  if (!pattern.ok()) return;
  win::WIN32_FIND_DATAW data{};
  win::HANDLE find = win::FindFirstFileW(pattern->c_str(), &data);
  if (find == win::INVALID_HANDLE_VALUE) return;
  std::vector<std::string> stale;
  do {
    if (!(data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
      stale.push_back(base::fromUtf16(data.cFileName));
    }
  } while (win::FindNextFileW(find, &data));
  win::FindClose(find);
  for (const auto& name : stale) removePath((fs::path(folder) / name).string());
}

template <class Op>
base::Error withSharingRetry(Op op, bool missingEnds) {
  base::Error err;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    err = op();
    if (!err) return err;
    if (missingEnds && isNotExist(err)) return err;
    if (!isTransientExecutableLock(err)) return err;
    if (attempt < kAttempts) updaterOps().pause(kRetryPause);
  }
  return err;
}

void showWarning(const std::string& text) {
  auto t = base::toUtf16(text);
  auto title = base::toUtf16(kBoxTitle);
  if (!t.ok() || !title.ok()) return;
  win::MessageBoxW(nullptr, t->c_str(), title->c_str(), win::MB_OK | win::MB_ICONWARNING);
}

base::Error startWithoutArguments(const std::string& path) {
  win::exec::Command cmd;
  cmd.program = path;
  auto started = win::exec::start(cmd);
  return started.ok() ? base::Error() : started.error();
}

base::Error installSteps(const std::string& source, const std::string& target, uint64_t pid,
                         const std::string& expected) {
  if (base::Error err = verifyUpdateSource(source, expected)) return err;
  if (pid != 0) {
    if (base::Error err = waitForProcessExit(pid, kWaitLimit, target)) return err;
  }
  if (base::Error err = verifyUpdateSource(source, expected)) return err;
  if (base::Error err = replaceExecutable(source, target)) return err;
  return verifyUpdateSource(target, expected);
}

}  // namespace

updaterFileOps& updaterOps() {
  static updaterFileOps ops{moveReplacing, removePath,
                            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return ops;
}

bool isTransientExecutableLock(const base::Error& err) {
  auto code = base::winErrorCode(err);
  return code && (*code == win::ERROR_SHARING_VIOLATION || *code == win::ERROR_LOCK_VIOLATION ||
                  *code == win::ERROR_ACCESS_DENIED);
}

base::Error renameWithSharingRetry(const std::string& from, const std::string& to) {
  return withSharingRetry([&] { return updaterOps().rename(from, to); }, false);
}

base::Error removeWithSharingRetry(const std::string& path) {
  return withSharingRetry([&] { return updaterOps().remove(path); }, true);
}

base::Error replacePathWithRetry(const std::string& from, const std::string& to) {
  return withSharingRetry([&] { return moveReplacing(from, to); }, false);
}

base::Result<std::string> snapshotCanonicalExecutable(const std::string& target) {
  for (const std::string& candidate : {target, target + ".previous"}) {
    if (kindOf(candidate) != pathKind::regular) continue;
    std::string digest = fileSHA256(candidate);
    if (digest.size() != 64)
      return base::newError("не удалось вычислить SHA-256 текущего приложения");
    return digest;
  }
  return base::newError("текущий EXE и его резервная копия недоступны");
}

base::Error verifyUpdateSource(const std::string& path, const std::string& expected) {
  std::string want = base::toLowerASCII(base::trimSpace(expected));
  if (want.size() != 64)
    return base::newError("не передана ожидаемая контрольная сумма обновления");
  if (!digestsEqual(fileSHA256(path), want)) {
    return base::newError("SHA-256 файла обновления не совпадает с подтверждённым манифестом");
  }
  return base::Error();
}

base::Error waitForProcessExit(uint64_t pid, std::chrono::milliseconds limit,
                               const std::string& image) {
  if (pid == 0) return base::Error();
  win::uniqueHandle process(
      win::OpenProcess(win::SYNCHRONIZE | win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE,
                       static_cast<win::DWORD>(pid)));
  if (!process.ok()) {
    win::DWORD code = win::GetLastError();
    if (code == win::ERROR_INVALID_PARAMETER) return base::Error();
    return base::errorf("не удалось открыть процесс %d для ожидания: %w", pid,
                        base::winError(code));
  }
  // An id the old client no longer holds may already name another program:
  // only a process of the installed executable is waited for.
  std::u16string name(32768, u'\0');
  win::DWORD size = static_cast<win::DWORD>(name.size());
  if (win::QueryFullProcessImageNameW(process.get(), win::PROCESS_NAME_WIN32, name.data(), &size)) {
    name.resize(size);
    if (!samePathFold(base::fromUtf16(name), image)) {
      diagnosticLogf("update installer: process %d is not the installed client; not waited", pid);
      return base::Error();
    }
  } else if (win::GetLastError() == win::ERROR_INVALID_PARAMETER) {
    return base::Error();
  }
  int64_t ms = std::clamp<int64_t>(limit.count(), 1, 4294967294);
  win::DWORD r = win::WaitForSingleObject(process.get(), static_cast<win::DWORD>(ms));
  switch (r) {
    case win::WAIT_OBJECT_0:
      return base::Error();
    case win::WAIT_TIMEOUT:
      return base::errorf("предыдущая версия не завершилась за %s; замена EXE не выполнена",
                          base::durationString(limit));
    case win::WAIT_FAILED:
      return base::errorf("ожидание завершения процесса %d: %w", pid,
                          base::winError(win::GetLastError()));
    default:
      return base::errorf("неожиданный результат ожидания процесса %d: 0x%x", pid, r);
  }
}

base::Error replaceExecutable(const std::string& source, const std::string& target) {
  if (kindOf(source) != pathKind::regular) return base::newError("файл обновления недоступен");
  std::string folder = fs::path(target).parent_path().string();
  if (base::Error err = makeFolderAll(folder)) return err;
  removeStaleTemps(folder);

  // The backup is a flushed copy: the installed executable itself never
  // leaves its path.
  base::Error lookErr;
  pathKind installed = kindOf(target, &lookErr);
  if (installed == pathKind::other)
    return lookErr ? lookErr : base::newError("некорректный путь установки");
  if (installed == pathKind::regular) {
    tempFile backup;
    if (base::Error err = copyToTemp(target, folder, backup)) return err;
    if (base::Error err = renameWithSharingRetry(backup.path, target + ".previous")) {
      return base::errorf("не удалось освободить путь резервного EXE: %w", err);
    }
    backup.keep = true;
  }

  tempFile fresh;
  if (base::Error err = copyToTemp(source, folder, fresh)) return err;
  // One replacing move, written through: the path holds the old executable
  // or the new one, whole, at every moment.
  if (base::Error err = renameWithSharingRetry(fresh.path, target)) {
    if (isTransientExecutableLock(err))
      return base::errorf("не удалось освободить исходный EXE: %w", err);
    return base::errorf("не удалось установить новый EXE: %w", err);
  }
  fresh.keep = true;
  return base::Error();
}

base::Error verifyCanonicalCandidate(const std::string& path, const std::string& snapshot) {
  if (kindOf(path) != pathKind::regular) return base::newError("файл недоступен");
  if (!digestsEqual(fileSHA256(path), snapshot)) {
    return base::newError("SHA-256 канонического EXE изменилась");
  }
  return base::Error();
}

base::Result<std::string> restoreCanonicalExecutable(const std::string& target,
                                                     const std::string& snapshot) {
  if (snapshot.empty()) return base::newError("отсутствует контрольная сумма прежней версии");
  std::string backup = target + ".previous";
  for (const std::string& candidate : {target, backup}) {
    if (verifyCanonicalCandidate(candidate, snapshot)) continue;
    if (candidate == backup) {
      if (base::Error err = replacePathWithRetry(backup, target)) {
        return base::errorf("не удалось восстановить резервный EXE: %w", err);
      }
    }
    if (base::Error err = verifyCanonicalCandidate(target, snapshot)) return err;
    return target;
  }
  return base::newError("ни один канонический EXE не совпал с контрольной суммой до обновления");
}

int runUpdateInstaller(const std::string& installedExecutable, uint64_t waitPid,
                       const std::string& expectedSHA256) {
  auto own = runningExecutable();
  std::string source = own.ok() ? absolutePath(*own) : "";
  std::string target = absolutePath(installedExecutable);
  diagnosticLogf("update installer started; target=%s wait_pid=%d", target, waitPid);

  std::string ext = fs::path(target).extension().string();
  if (!own.ok() || !base::equalFoldASCII(ext, ".exe") || samePathFold(source, target)) {
    diagnosticLogf("update installer refused: invalid install path");
    showWarning("Установка обновления отменена:\nнекорректный путь установки");
    return 0;
  }
  auto snapshot = snapshotCanonicalExecutable(target);
  base::Error failure =
      snapshot.ok() ? installSteps(source, target, waitPid, expectedSHA256) : snapshot.error();
  if (!failure) {
    diagnosticLogf("update installed; target=%s", target);
    if (base::Error err = startWithoutArguments(target)) {
      showWarning("Обновление установлено, но не удалось перезапустить приложение:\n" +
                  err.message());
    }
    return 0;
  }

  diagnosticLogf("update install failed: %v", failure);
  std::string message = "Установка обновления отменена:\n" + failure.message();
  if (snapshot.ok()) {
    auto restored = restoreCanonicalExecutable(target, *snapshot);
    if (!restored.ok()) {
      message +=
          "\n\nНе удалось безопасно восстановить прежнюю версию: " + restored.error().message();
    } else if (base::Error err = startWithoutArguments(*restored)) {
      message += "\n\nНе удалось перезапустить прежнюю версию: " + err.message();
    } else {
      message = "Обновление не установлено; прежняя версия перезапущена:\n" + failure.message();
    }
  }
  showWarning(message);
  return 0;
}

}  // namespace tessaline
