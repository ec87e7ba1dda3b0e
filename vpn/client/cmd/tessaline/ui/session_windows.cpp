/*
 * Keeps one server record in session.dat under the app data directory, encoded and then sealed
 * with DPAPI; loading runs the same steps backwards. Failures are not reported: a save is dropped,
 * and a load gives nullopt as if nothing were stored.
 */
#include "vpn/client/cmd/tessaline/ui/session_windows.h"

#include <filesystem>

#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {

base::Result<std::string> sessionFilePath() {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / "session.dat").string();
}

void saveLastSession(const serverConfig& server) {
  auto path = sessionFilePath();
  if (!path.ok()) return;
  std::string json = encodeServerConfig(server);
  auto sealed = dpapiProtect(json);
  // Wiped before the sealing result is looked at, so the failure return leaves no plain text in
  // this string either.
  wipeSecret(json);
  if (!sealed.ok()) return;
  // Replaced whole: a crash mid-write must not leave a file that reads as no
  // session while the last one was still good.
  (void)writeFileAtomic(*path, *sealed, "session");
}

std::optional<serverConfig> loadLastSession() {
  auto path = sessionFilePath();
  if (!path.ok()) return std::nullopt;
  auto sealed = readWholeFile(*path);
  if (!sealed.ok()) return std::nullopt;
  auto json = dpapiUnprotect(*sealed);
  if (!json.ok()) return std::nullopt;
  auto server = decodeServerConfig(*json);
  wipeSecret(*json);
  if (!server.ok()) return std::nullopt;
  return *server;
}

void clearLastSession() {
  auto path = sessionFilePath();
  if (!path.ok()) return;
  (void)deleteFile(*path);
}

}  // namespace tessaline
