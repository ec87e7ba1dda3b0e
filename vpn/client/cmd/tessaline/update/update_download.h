// The download of a published release into the per-user updates folder, the
// checks that it is the published, publisher-signed release, and the clean-up
// of old downloads.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/update/update_manifest.h"

namespace tessaline {

inline constexpr int64_t kUpdateDownloadLimit = 536870912;  // 512 MiB

// "Korvestane\updates" under LOCALAPPDATA, else APPDATA; not created here.
base::Result<std::string> updatesFolder();
// "Korvestane_VPN_<version>.exe", every character of the version but ASCII
// letters, digits, "." and "-" replaced by one "_".
std::string downloadFileName(std::string_view version);

// Runs the install step (or refuses) and returns its error or the refusal.
using updateCommitStep = std::function<base::Error()>;
using updateCommit = std::function<base::Error(const updateCommitStep& step)>;

// Downloads and verifies the manifest's release and moves it into place
// through commit; returns the download's path.
base::Result<std::string> downloadUpdateContext(const base::ContextPtr& ctx,
                                                const std::string& gateway, const std::string& pin,
                                                const updateCommit& commit,
                                                const updateManifest& manifest);

// Deletes the downloads and partial downloads of folder other than kept.
void cleanupDownloadedUpdates(const std::string& folder, const std::string& keptName);
void cleanupAllDownloadedUpdates();

// A release file opened for reading with writers and deleters shut out:
// while it is held, the file is what was last checked through it.
class heldUpdateFile {
 public:
  heldUpdateFile() = default;

  // "загруженный EXE недоступен" unless path is a plain file (a link is not
  // followed).
  static base::Result<heldUpdateFile> open(const std::string& path);
  // Takes over a handle opened with no sharing but reads.
  static heldUpdateFile adopt(win::HANDLE handle, std::string path);
  win::HANDLE handle() const { return handle_.get(); }
  const std::string& path() const { return path_; }
  void close();

 private:
  win::uniqueHandle handle_;
  std::string path_;
};

// The held file still has the published size and digest and carries the
// publisher's signature for this platform and the published, newer version.
base::Error verifyHeldUpdate(const heldUpdateFile& file, const updateManifest& manifest);
// The same for the file at path, opened for the check alone.
base::Error verifyDownloadedUpdateArtifact(const std::string& path, const updateManifest& manifest);

}  // namespace tessaline
