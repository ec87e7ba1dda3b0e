/*
 * Fetches a release, proves it and puts it in place. downloadUpdateContext first tries to reuse a
 * file already in the updates folder; otherwise it streams the body into a partial file while
 * hashing it, checks size and digest, and rereads the file through the same handle in
 * verifyHeldUpdate. Only then does the caller's commit step rename the partial to its final name
 * and clear out older downloads. A guard object deletes the partial on each exit where that rename
 * did not happen.
 */
#include "vpn/client/cmd/tessaline/update/update_download.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/environment.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/update/update_digest.h"
#include "vpn/client/cmd/tessaline/update/update_signature_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kDownloadTimeout = 600s;

// Call this straight after the failing Windows call, since a later call may replace the thread's
// error code.
base::Error lastError(std::string_view op, std::string_view path) {
  return base::errorf("%s %s: %w", op, path, base::winError(win::GetLastError()));
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         base::equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// The address of the download, accepted only on the service's own endpoint.
base::Result<std::string> downloadAddress(const std::string& gateway, const std::string& raw) {
  std::string url = raw;
  // The gateway is put in front of whatever starts with a slash, so even "//other/a.exe" stays on
  // the gateway, with "//other/a.exe" as its path.
  if (url.starts_with("/")) url = "https://" + gateway + url;
  constexpr std::string_view scheme = "https://";
  // The length must exceed the 8 characters of the scheme, so the bare scheme with no host is
  // refused. Letter case in the scheme does not matter.
  bool ok = url.size() > scheme.size() && base::equalFoldASCII(url.substr(0, 8), scheme);
  std::string_view rest = ok ? std::string_view(url).substr(scheme.size()) : "";
  // The host ends at the first slash, question mark or hash, or at the end of the text when there
  // is none. A port stays part of the host, so it must appear in the gateway too.
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  // Credentials, or a host other than exactly the endpoint, or anything
  // that no parser reads alike (white space, back slashes), are refused.
  if (!ok || host.find('@') != std::string_view::npos || !base::equalFoldASCII(host, gateway) ||
      url.find_first_of(" \t\r\n\\") != std::string::npos) {
    return base::newError("сервер прислал недопустимую ссылку обновления");
  }
  return url;
}

// A new partial-download file that nobody else may write, read or delete
// while it is being filled and checked.
base::Result<heldUpdateFile> createPartial(const std::string& folder, std::string& path) {
  // Only a name that is already taken leads to another try; any other failure ends the loop at
  // once. CREATE_NEW makes the existence test and the creation one step, so an existing file is
  // never opened or overwritten.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      return base::newError("crypto random source failed");
    }
    path = (fs::path(folder) / ("update-" + std::to_string(r) + ".download")).string();
    auto wide = base::toUtf16(path);
    if (!wide.ok()) return wide.error();
    // Read access is asked for as well because verifyHeldUpdate later measures the file through
    // this handle.
    win::HANDLE h = win::CreateFileW(wide->c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                     win::FILE_SHARE_READ, nullptr, win::CREATE_NEW,
                                     win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) {
      win::DWORD code = win::GetLastError();
      if (code == win::ERROR_FILE_EXISTS || code == win::ERROR_ALREADY_EXISTS) continue;
      return base::errorf("open %s: %w", path, base::winError(code));
    }
    // Written and then checked through this one handle.
    return heldUpdateFile::adopt(h, path);
  }
  return base::errorf("open %s: %w", path, base::winError(win::ERROR_FILE_EXISTS));
}

}  // namespace

base::Result<std::string> updatesFolder() {
  std::string base = environmentValue("LOCALAPPDATA");
  if (base.empty()) base = environmentValue("APPDATA");
  if (base.empty()) return base::newError("LOCALAPPDATA is not set");
  return (fs::path(base) / "Korvestane" / "updates").string();
}

// Slashes and back slashes also become "_", so a version text cannot lead out of the folder: "1/2"
// gives "1_2". Distinct versions can share a name, so the name proves nothing about the content.
std::string downloadFileName(std::string_view version) {
  std::string name = "Korvestane_VPN_";
  for (size_t i = 0; i < version.size();) {
    unsigned char c = static_cast<unsigned char>(version[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if ((c >= '0' && c <= '9') || letter || c == '.' || c == '-') {
      name += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" for each character, however many bytes it takes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // For "é", bytes C3 A9, the lead byte gives len 2 and A9 is a continuation byte, so both are
    // taken for one "_". A sequence cut short stops at the first byte that is not a continuation,
    // and a stray continuation byte counts as one character.
    size_t take = 1;
    while (take < len && i + take < version.size() &&
           (static_cast<unsigned char>(version[i + take]) & 0xC0) == 0x80) {
      ++take;
    }
    name += '_';
    i += take;
  }
  return name + ".exe";
}

// A successful download calls this twice, before the commit and again in the clean-up guard, so
// closing an already closed file must stay harmless.
void heldUpdateFile::close() {
  handle_.close();
}

// The returned object owns the handle from here on; the caller must not close it itself.
heldUpdateFile heldUpdateFile::adopt(win::HANDLE handle, std::string path) {
  heldUpdateFile file;
  file.handle_ = win::uniqueHandle(handle);
  file.path_ = std::move(path);
  return file;
}

base::Result<heldUpdateFile> heldUpdateFile::open(const std::string& path) {
  auto unavailable = [] { return base::newError("загруженный EXE недоступен"); };
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return unavailable();
  // Share read only: no writer, no delete and no rename while it is held.
  win::HANDLE h = win::CreateFileW(wide->c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                   win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) return unavailable();
  // Ownership is taken before the attributes are examined, so a refusal below also releases the
  // handle.
  heldUpdateFile file;
  file.handle_ = win::uniqueHandle(h);
  file.path_ = path;
  // The open flag makes a link open as itself instead of its target, and the attribute test then
  // refuses it. The attributes are read from the handle, so they describe the very file that is
  // held.
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes &
       (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT))) {
    return unavailable();
  }
  return file;
}

// The file is measured afresh from the handle, whatever the caller computed earlier. Size and
// digest are compared before the signature, so the signature check runs only on content that
// matches the manifest.
base::Error verifyHeldUpdate(const heldUpdateFile& file, const updateManifest& manifest) {
  auto measured = measureOpenFile(file.handle(), file.path());
  if (!measured.ok()) return base::newError("загруженный EXE недоступен");
  if (manifest.SizeBytes > 0 && measured->size != manifest.SizeBytes) {
    return base::newError("размер загруженного EXE не совпадает с опубликованным");
  }
  if (!digestsEqual(measured->sha256, manifest.SHA256)) {
    return base::newError("SHA-256 загруженного EXE не совпадает с опубликованным");
  }
  // Applies even when the manifest gives no size: 1 to 536870912 bytes pass, an empty file or one
  // byte more does not.
  if (measured->size < 1 || measured->size > kUpdateDownloadLimit) {
    return base::newError("размер загруженного EXE вне допустимых пределов");
  }
  return verifyPublisherSignature(file.handle(), file.path(), manifest.LatestVersion);
}

// The handle is released on return, so the verdict holds for the moment of the check. A caller
// that goes on to use the file should hold it open and call verifyHeldUpdate.
base::Error verifyDownloadedUpdateArtifact(const std::string& path,
                                           const updateManifest& manifest) {
  auto file = heldUpdateFile::open(path);
  if (!file.ok()) return file.error();
  return verifyHeldUpdate(*file, manifest);
}

void cleanupDownloadedUpdates(const std::string& folder, const std::string& keptName) {
  auto pattern = base::toUtf16((fs::path(folder) / "*").string());
  if (!pattern.ok()) return;
  win::WIN32_FIND_DATAW data{};
  win::HANDLE find = win::FindFirstFileW(pattern->c_str(), &data);
  if (find == win::INVALID_HANDLE_VALUE) return;
  // Names are gathered first and deleted after the search is closed, so the folder does not change
  // under the enumeration.
  std::vector<std::string> doomed;
  do {
    // In a do-while loop, continue goes to the condition, so the search still moves on to the next
    // entry.
    if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string name = base::fromUtf16(data.cFileName);
    if (name == keptName) continue;
    bool download = name.starts_with("Korvestane_VPN_") && endsWithFold(name, ".exe");
    // The prefix must match in case, the extension need not: "update-7.DOWNLOAD" is removed,
    // "Update-7.download" is left alone. Files of other names are never touched.
    bool partial = name.starts_with("update-") && endsWithFold(name, ".download");
    if (download || partial) doomed.push_back(name);
  } while (win::FindNextFileW(find, &data));
  win::FindClose(find);
  for (const auto& name : doomed) deleteFile((fs::path(folder) / name).string());
}

void cleanupAllDownloadedUpdates() {
  auto folder = updatesFolder();
  if (folder.ok()) cleanupDownloadedUpdates(*folder, "");
}

base::Result<std::string> downloadUpdateContext(const base::ContextPtr& ctx,
                                                const std::string& gateway, const std::string& pin,
                                                const updateCommit& commit,
                                                const updateManifest& manifest) {
  base::ContextPtr context = ctx ? ctx : base::background();
  // A null context means no cancellation from the caller.
  if (context->done()) return context->err();
  // Asked before the folder is made or a request is sent, so a refused release leaves no trace.
  if (base::Error err = checkReleaseOffer(manifest)) return err;
  auto folder = updatesFolder();
  if (!folder.ok()) return folder.error();
  if (base::Error err = makeFolderAll(*folder)) return err;
  std::string name = downloadFileName(manifest.LatestVersion);
  std::string target = (fs::path(*folder) / name).string();

  // A download already in place is taken only when it still passes every check.
  if (digestsEqual(fileSHA256(target), manifest.SHA256) &&
      !verifyDownloadedUpdateArtifact(target, manifest)) {
    if (context->done()) return context->err();
    // Reuse changes nothing in the folder, so it does not go through commit.
    return target;
  }

  auto normalized = normalizeGateway(gateway);
  if (!normalized.ok()) return normalized.error();
  auto url = downloadAddress(*normalized, manifest.DownloadURL);
  if (!url.ok()) return url.error();

  std::string partialPath;
  auto partial = createPartial(*folder, partialPath);
  if (!partial.ok()) return partial.error();
  // Tells the guard whether partialPath still names a file of ours; it turns true only once the
  // rename has succeeded.
  bool moved = false;
  // Declared after the three objects it refers to, so it is destroyed before them and its
  // references stay valid.
  struct removeUnlessMoved {
    heldUpdateFile& file;
    const std::string& path;
    const bool& moved;
    ~removeUnlessMoved() {
      // Close comes first because the handle does not share delete access, and the deletion would
      // fail while it is open.
      file.close();
      if (!moved) deleteFile(path);
    }
  } cleanup{*partial, partialPath, moved};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return base::newError("SHA-256 unavailable");
  }
  int64_t copied = 0;
  win::HANDLE writer = partial->handle();
  httpTransportRequest request;
  request.method = "GET";
  request.url = *url;
  request.timeout = kDownloadTimeout;
  request.ctx = context;
  request.maxBody = static_cast<size_t>(kUpdateDownloadLimit);
  request.bodySink = [&](std::string_view chunk) -> base::Error {
    for (size_t done = 0; done < chunk.size();) {
      win::DWORD wrote = 0;
      // Each write is capped at 1 MiB, which keeps the count within a DWORD: a chunk of 2.5 MiB
      // goes out as 1, 1 and 0.5 MiB. A short write just moves done forward by what was written.
      auto want = static_cast<win::DWORD>(std::min<size_t>(chunk.size() - done, 1u << 20));
      // A write that succeeds with zero bytes counts as a failure, as the loop would otherwise
      // never end.
      if (!win::WriteFile(writer, chunk.data() + done, want, &wrote, nullptr) || wrote == 0) {
        return lastError("write", partialPath);
      }
      done += wrote;
    }
    // Hashes the bytes as received; the later check through the handle hashes what is in the file.
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    copied += static_cast<int64_t>(chunk.size());
    return base::Error();
  };
  auto answer = updateTransport()(pin, request);
  if (!answer.ok()) return base::errorf("загрузка обновления: %w", answer.error());
  if (answer->status != 200) {
    return base::errorf("загрузка обновления: сервер ответил статусом %d", answer->status);
  }
  if (answer->readError) return base::errorf("загрузка обновления: %w", answer->readError);
  // Pushes the content to disk before the rename, so the final name does not appear ahead of its
  // data.
  if (!win::FlushFileBuffers(writer)) return lastError("sync", partialPath);

  // An unknown size, 0 or less, skips this test and leaves completeness to the digest.
  if (manifest.SizeBytes > 0 && copied != manifest.SizeBytes) {
    return base::newError("обновление загружено не полностью");
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), d, &len);
  if (!digestsEqual(base::hexEncode(std::span<const uint8_t>(d, len)), manifest.SHA256)) {
    return base::newError("контрольная сумма обновления не совпала");
  }
  // Nothing unsigned, foreign, stale or for another platform is ever kept.
  if (base::Error err = verifyHeldUpdate(*partial, manifest)) return err;
  // The rename needs delete access, which this handle denies to others, so it must be closed
  // before the commit step runs.
  partial->close();

  if (!commit)
    return base::newError("загрузка обновления: отсутствует безопасный этап фиксации файла");
  // The caller's commit decides whether the step runs. If it refuses, moved stays false, the
  // partial is deleted and its error is returned.
  base::Error committed = commit([&]() -> base::Error {
    // Looked at again because cancellation may have come during the transfer or while commit was
    // waiting.
    if (context->done()) return context->err();
    auto from = base::toUtf16(partialPath);
    auto to = base::toUtf16(target);
    if (!from.ok() || !to.ok()) return base::newError("некорректный путь обновления");
    // One replacing move: the earlier download stays whole until the new one
    // has taken its place.
    if (!win::MoveFileExW(from->c_str(), to->c_str(),
                          win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH)) {
      return lastError("rename " + partialPath, target);
    }
    // Set before the clean-up, since from here the partial name is gone and the file lives under
    // target.
    moved = true;
    // Runs after the rename and spares the new name, so the older downloads go only once their
    // successor is in place.
    cleanupDownloadedUpdates(*folder, name);
    return base::Error();
  });
  if (committed) return committed;
  return target;
}

}  // namespace tessaline
