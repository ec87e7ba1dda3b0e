/*
 * Keeps the leak-state record on disk and turns its gateway fields into route lists.
 * persistLeakState encodes the state, writes it to a temporary file in the run folder, flushes and
 * closes that file, then moves it to the final name, so a half-written record does not appear
 * under that name. On an early return the tempFile destructor removes the leftover.
 * readLeakStateFile goes the other way and tells a missing file from a failed read. Both
 * directions refuse links, and both depend on isNotExist recognising a missing entry through the
 * error that pathError wraps.
 */
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"

#include <filesystem>
#include <random>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline {

// Create-only persistLeakState returns this when a record is already there, whether or not the new
// state is empty.
const base::Error errLeakStatePending =
    base::newError("предыдущее состояние аварийного восстановления сети ещё не обработано");

namespace {

// The %w keeps the Windows error inside the message, which is what lets callers test the result
// with isNotExist.
base::Error pathError(std::string_view op, std::string_view path, win::DWORD code) {
  return base::errorf("%s %s: %w", op, path, base::winError(code));
}

base::Result<std::u16string> wide(std::string_view path) {
  auto w = base::toUtf16(path);
  if (!w.ok()) return base::errorf("path %s: %w", path, w.error());
  return *w;
}

// The entry's own attributes (a link is not followed), or its Windows error.
base::Result<win::DWORD> entryAttributes(const std::string& path) {
  auto w = wide(path);
  if (!w.ok()) return w.error();
  win::DWORD attrs = win::GetFileAttributesW(w->c_str());
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return pathError("look up", path, win::GetLastError());
  return attrs;
}

// The reparse-point attribute covers symbolic links and junctions alike, so one test serves both
// the folder and the files.
base::Error refuseLink(std::string_view what, const std::string& path, win::DWORD attrs) {
  if (!(attrs & win::FILE_ATTRIBUTE_REPARSE_POINT)) return base::Error();
  return base::errorf("%s %s is a link; refusing to follow it", what, path);
}

// A missing folder is an error here, because a record is about to be written into it;
// readLeakStateFile treats the same case as having no record.
base::Error checkRunFolder(const std::string& folder) {
  auto attrs = entryAttributes(folder);
  if (!attrs.ok()) return attrs.error();
  if (auto err = refuseLink("run folder", folder, *attrs)) return err;
  if (!(*attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
    return base::errorf("run folder %s is not a folder", folder);
  }
  return base::Error();
}

// The temporary file: closed and deleted on every way out unless moved.
struct tempFile {
  std::string path;
  // Stays empty until createTemp has really created the file, so the destructor cannot delete a
  // file that this object does not own.
  std::u16string widePath;
  std::optional<win::uniqueHandle> handle;
  bool moved = false;

  ~tempFile() {
    // Close comes before delete: the file was opened with no sharing, so deleting it while the
    // handle is open would fail.
    if (handle) handle->close();
    if (!moved && !widePath.empty()) win::DeleteFileW(widePath.c_str());
  }
};

// Only a name collision is retried, up to 100 times; another error, such as denied access, ends
// the loop at once. The fields of temp are filled after the create succeeds.
base::Error createTemp(const std::string& folder, tempFile& temp) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Joins two 32-bit draws into one 64-bit number: an upper half of 1 and a lower half of 2 give
    // 4294967298.
    uint64_t n = (uint64_t{rd()} << 32) | rd();
    std::string path =
        (std::filesystem::path(folder) / base::sprintf(".leakstate-%d.tmp", n)).string();
    auto w = wide(path);
    if (!w.ok()) return w.error();
    // CREATE_NEW never opens what is there, a planted link included.
    win::HANDLE h = win::CreateFileW(w->c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                     win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) {
      win::DWORD code = win::GetLastError();
      if (code == win::ERROR_FILE_EXISTS || code == win::ERROR_ALREADY_EXISTS) continue;
      return pathError("create", path, code);
    }
    temp.path = std::move(path);
    temp.widePath = std::move(*w);
    temp.handle.emplace(h);
    return base::Error();
  }
  return pathError("create", folder, win::ERROR_FILE_EXISTS);
}

base::Error writeTemp(tempFile& temp, std::string_view data) {
  size_t done = 0;
  // WriteFile may take less than it was offered. With 10 bytes and a first write of 6, the next
  // pass offers the 4 bytes from offset 6. A write of zero bytes is an error, as the loop would
  // otherwise not end.
  while (done < data.size()) {
    win::DWORD written = 0;
    if (!win::WriteFile(temp.handle->get(), data.data() + done,
                        static_cast<win::DWORD>(data.size() - done), &written, nullptr)) {
      return pathError("write", temp.path, win::GetLastError());
    }
    if (written == 0) return base::errorf("write %s: short write", temp.path);
    done += written;
  }
  // The contents must reach the disk before the move gives them the final name; otherwise a power
  // loss could leave that name on missing or partial data.
  if (!win::FlushFileBuffers(temp.handle->get())) {
    return pathError("flush", temp.path, win::GetLastError());
  }
  // The handle shares nothing, so it has to be closed before moveTemp can rename the file.
  if (!temp.handle->close()) return pathError("close", temp.path, win::GetLastError());
  return base::Error();
}

// Absent (false), present (true), or the look-up's own failure.
base::Result<bool> targetExists(const std::string& target) {
  auto attrs = entryAttributes(target);
  if (!attrs.ok()) {
    if (isNotExist(attrs.error())) return false;
    return attrs.error();
  }
  return true;
}

base::Error moveTemp(tempFile& temp, const std::string& target, win::DWORD flags) {
  auto attrs = entryAttributes(temp.path);
  if (!attrs.ok()) return attrs.error();
  if (auto err = refuseLink("temporary file", temp.path, *attrs)) return err;
  auto to = wide(target);
  if (!to.ok()) return to.error();
  if (!win::MoveFileExW(temp.widePath.c_str(), to->c_str(), flags)) {
    return pathError("move " + temp.path, target, win::GetLastError());
  }
  // From here the file belongs to the target name, and the destructor must leave it alone.
  temp.moved = true;
  return base::Error();
}

base::Error checkTargetNotLink(const std::string& target) {
  auto attrs = entryAttributes(target);
  if (!attrs.ok()) return isNotExist(attrs.error()) ? base::Error() : attrs.error();
  return refuseLink("leak-state file", target, *attrs);
}

}  // namespace

std::string leakStatePath(std::string_view runFolder) {
  return (std::filesystem::path(std::string(runFolder)) / std::string(leakStateFile)).string();
}

// With replace, an existing record is overwritten; without it, an existing record is refused. An
// empty state writes nothing in either mode, so replacing with one leaves the old file in place
// and clearing needs its own call.
base::Error persistLeakState(std::string_view runFolder, bool replace, const leakState& state) {
  std::string folder(runFolder);
  std::string target = leakStatePath(runFolder);
  if (isEmptyLeakState(state)) {
    // Create-only callers rely on the refusal even when they record nothing.
    if (replace) return base::Error();
    auto exists = targetExists(target);
    if (!exists.ok()) return exists.error();
    return *exists ? errLeakStatePending : base::Error();
  }
  std::string bytes = encodeLeakState(state);
  if (auto err = checkRunFolder(folder)) {
    return base::wrap("не удалось подготовить состояние аварийного восстановления сети", err);
  }
  tempFile temp;
  if (auto err = createTemp(folder, temp)) {
    return base::wrap("не удалось подготовить состояние аварийного восстановления сети", err);
  }
  if (auto err = writeTemp(temp, bytes)) return err;
  if (replace) {
    if (auto err = checkTargetNotLink(target)) return err;
    if (auto err =
            moveTemp(temp, target, win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH)) {
      return base::wrap("не удалось обновить состояние аварийного восстановления сети", err);
    }
    return base::Error();
  }
  // This look-up gives the clear pending error in the usual case. A target that appears after it
  // makes the move fail instead, and the caller then gets the wrapped Windows error.
  auto exists = targetExists(target);
  if (!exists.ok()) return exists.error();
  if (*exists) return errLeakStatePending;
  // Without replace the move itself fails if the target appeared meanwhile.
  if (auto err = moveTemp(temp, target, win::MOVEFILE_WRITE_THROUGH)) {
    return base::wrap("не удалось сохранить состояние аварийного восстановления сети", err);
  }
  return base::Error();
}

base::Error clearLeakStateChecked(std::string_view runFolder) {
  return deleteFile(leakStatePath(runFolder));
}

// Builds the record from these two lists alone, so IPv4 fields of an earlier file are not carried
// over. gatewayV6 repeats the first flattened route. Two empty lists return success without
// touching the file.
base::Error replaceScopedLeakState(std::string_view runFolder,
                                   const std::vector<defaultRouteV6>& ipv6Routes,
                                   const std::vector<interfaceDNS>& dnsRecords) {
  leakState state;
  state.gatewaysV6 = flattenDefaultRoutesV6(ipv6Routes);
  state.ipv6Blocked = !state.gatewaysV6.empty();
  if (state.ipv6Blocked) state.gatewayV6 = state.gatewaysV6.front();
  state.dns = dnsRecords;
  if (state.gatewaysV6.empty() && state.dns.empty()) return base::Error();
  return persistLeakState(runFolder, true, state);
}

std::vector<defaultRoute> leakStateIPv4Gateways(const leakState& state) {
  auto toRoute = [](const defaultRouteState& r) {
    return defaultRoute{r.luid, r.nextHop, r.routeMetric, r.networkGUID};
  };
  std::vector<defaultRoute> listed;
  for (const auto& r : state.gatewaysV4) {
    if (r.nextHop.isValid()) listed.push_back(toRoute(r));
  }
  std::vector<defaultRoute> out = mergePhysicalDefaultRoutesV4({}, listed);
  // The list wins: gatewayV4 is a fallback for a blocked state whose list gave no route. With one
  // valid listed route, gatewayV4 is ignored even if it differs.
  if (!out.empty() || !state.ipv4Blocked) return out;
  if (!state.gatewayV4.nextHop.isValid()) return {};
  return mergePhysicalDefaultRoutesV4({}, {toRoute(state.gatewayV4)});
}

std::vector<defaultRouteV6> leakStateIPv6Gateways(const leakState& state) {
  std::vector<defaultRouteV6> out = flattenDefaultRoutesV6(state.gatewaysV6);
  // Unlike IPv4, the single gateway is added even when the list has entries. The result is
  // flattened again because gatewayV6 can repeat a listed route or carry additional routes of its
  // own.
  if (state.ipv6Blocked && state.gatewayV6.nextHop.isValid()) {
    out.push_back(state.gatewayV6);
    out = flattenDefaultRoutesV6(out);
  }
  return out;
}

// Has three outcomes: an empty optional when the folder or file is missing, the bytes when it was
// read, and an error for everything else. Recovery relies on the difference, since only the first
// means there is nothing to restore.
base::Result<std::optional<std::string>> readLeakStateFile(std::string_view runFolder) {
  std::string folder(runFolder);
  std::string target = leakStatePath(runFolder);
  auto folderAttrs = entryAttributes(folder);
  if (!folderAttrs.ok()) {
    if (isNotExist(folderAttrs.error())) return std::optional<std::string>();
    return folderAttrs.error();
  }
  if (auto err = refuseLink("run folder", folder, *folderAttrs)) return err;
  auto attrs = entryAttributes(target);
  if (!attrs.ok()) {
    if (isNotExist(attrs.error())) return std::optional<std::string>();
    return attrs.error();
  }
  if (auto err = refuseLink("leak-state file", target, *attrs)) return err;
  if (*attrs & win::FILE_ATTRIBUTE_DIRECTORY) {
    return base::errorf("leak-state file %s is not a plain file", target);
  }
  // The check above gives the clear error; the open refuses a link swapped
  // in since.
  auto bytes = readFileHeadNoLink(target, leakStateReadLimit + 1);
  if (!bytes.ok()) {
    // The file can vanish between the attribute check and the open; that still counts as absent.
    if (isNotExist(bytes.error())) return std::optional<std::string>();
    return bytes.error();
  }
  // The read asks for one byte more than the limit, so an oversized file shows itself without
  // being read whole. If the limit were 100, a 100-byte file would pass and a longer one would
  // return 101 bytes and be refused.
  if (bytes->size() > leakStateReadLimit) {
    return base::errorf("leak-state file %s is larger than %d bytes", target, leakStateReadLimit);
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tessaline
