#include "vpn/client/cmd/tessaline/worker/leak_state_recovery_windows.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

namespace tessaline {

base::Error recoverLeakState(std::string_view runFolder) {
  std::string path = runFolderFile(runFolder, leakStateFileName);
  auto content = readWholeFile(path);
  if (!content.ok()) return isNotExist(content.error()) ? base::Error() : content.error();
  return base::newError(
      "восстановление сети по сохранённому состоянию не поддерживается этой сборкой; файл "
      "сохранён");
}

}  // namespace tessaline
