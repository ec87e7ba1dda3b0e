#include "vpn/client/cmd/tessaline/speedtest/speed_test_handoff_windows.h"

#include <openssl/crypto.h>

#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_service.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kResultPoll = 200ms;

bool statusAllowsTest(std::string_view status) {
  return status == "up" || status.starts_with("up:");
}

bool statusEndsTunnel(std::string_view status) {
  return status.starts_with("down") || status.starts_with("error:") ||
         status.starts_with("stopping:");
}

// Clears the handle's flag on every way out.
class runningGuard {
 public:
  runningGuard(std::mutex& mu, bool& running) : mu_(mu), running_(running) {}
  ~runningGuard() {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  runningGuard(const runningGuard&) = delete;
  runningGuard& operator=(const runningGuard&) = delete;

 private:
  std::mutex& mu_;
  bool& running_;
};

std::chrono::nanoseconds waitLimit(std::chrono::nanoseconds timeout) {
  return timeout >= 1ns && timeout <= kSpeedTestWaitLimit
             ? timeout
             : std::chrono::nanoseconds(kSpeedTestWaitLimit);
}

// Ok with the decoded result, or the error the client reports.
base::Result<workerSpeedTestResult> decodeResult(const std::string& text) {
  if (text.size() > kSpeedTestResultLimit) {
    return base::newError("VPN-worker вернул слишком большой результат теста скорости");
  }
  workerSpeedTestResult r;
  auto doc = parseJSONDocument(text, jsonTrailing::refused);
  base::Error err = doc.ok() ? decodeWorkerSpeedTestResult(*doc, r) : doc.error();
  if (err) return base::errorf("VPN-worker вернул некорректный результат теста скорости: %w", err);
  return r;
}

base::Result<clientSpeedTestMeasurement> awaitResult(speedTestHandOff& h, const std::string& id,
                                                     std::chrono::nanoseconds limit) {
  const auto began = h.now();
  while (h.now() - began < limit) {
    auto text = readFileHead(h.resultPath, kSpeedTestResultLimit + 1);
    if (!text.ok() && isNotExist(text.error())) {
      std::string status(base::trimSpace(h.status()));
      if (statusEndsTunnel(status)) {
        return base::errorf("VPN-туннель завершился во время теста скорости: %s", status);
      }
      h.sleep(kResultPoll);
      continue;
    }
    if (!text.ok()) {
      return base::errorf("не удалось прочитать результат теста скорости: %w", text.error());
    }
    (void)deleteFile(h.resultPath);
    auto result = decodeResult(*text);
    if (!result.ok()) return result.error();
    if (result->TestID != id) {
      return base::newError("результат теста скорости относится к другому запуску");
    }
    clientSpeedTestMeasurement m = std::move(result->Measurement);
    if (m.Error.empty()) return m;
    base::Error failed = base::newError(m.Error);
    return {std::move(m), std::move(failed)};
  }
  (void)deleteFile(h.requestPath);
  return base::newError("истекло время ожидания теста скорости");
}

base::Error unsafeRequest() {
  return base::newError("небезопасный файл запроса теста скорости");
}

// Removes the file the handle holds, not whatever the name leads to now.
base::Error deleteThrough(const win::uniqueHandle& file, const std::string& path) {
  win::FILE_DISPOSITION_INFO gone{win::TRUE};
  if (!win::SetFileInformationByHandle(file.get(), win::FileDispositionInfo, &gone, sizeof gone)) {
    return base::errorf("remove %s: %w", path, base::winError(win::GetLastError()));
  }
  return base::Error();
}

base::Result<std::string> readHandle(const win::uniqueHandle& file, const std::string& path) {
  std::string data(kSpeedTestRequestLimit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    win::DWORD n = 0;
    if (!win::ReadFile(file.get(), data.data() + got, static_cast<win::DWORD>(data.size() - got),
                       &n, nullptr)) {
      return base::errorf("read %s: %w", path, base::winError(win::GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return data;
}

base::Error checkRequest(const workerSpeedTestRequest& r, const std::string& expectedToken) {
  if (!validSpeedTestID(r.TestID)) return base::newError("некорректный номер теста скорости");
  if (expectedToken.empty() || r.Token.size() != expectedToken.size() ||
      CRYPTO_memcmp(r.Token.data(), expectedToken.data(), expectedToken.size()) != 0) {
    return base::newError("запрос теста скорости не принадлежит текущему GUI");
  }
  if (base::Error err = validateClientSpeedTestStart(r.TestID, r.NodeDataURL,
                                                     r.NodeCertificateSHA256, r.NodeAccessToken)) {
    return err;
  }
  if (r.ConfiguredMTU != 0 && (r.ConfiguredMTU < 1280 || r.ConfiguredMTU > 1500)) {
    return base::newError("некорректный MTU в запросе диагностики");
  }
  return base::Error();
}

}  // namespace

base::Result<clientSpeedTestMeasurement> runSpeedTestHandOff(
    speedTestHandOff* handOff, const std::string& testID, const std::string& nodeDataURL,
    const std::string& certificateSHA256, const std::string& accessToken, int64_t configuredMTU,
    std::chrono::nanoseconds timeout) {
  if (!handOff) return base::newError("VPN не подключён");
  speedTestHandOff& h = *handOff;
  const std::string id(base::trimSpace(testID));
  if (!validSpeedTestID(id))
    return base::newError("сервер вернул некорректный номер теста скорости");
  if (base::Error err =
          validateClientSpeedTestStart(testID, nodeDataURL, certificateSHA256, accessToken)) {
    return err;
  }
  {
    std::lock_guard lock(*h.mu);
    if (*h.running) return base::newError("тест скорости уже выполняется");
    *h.running = true;
  }
  runningGuard clear(*h.mu, *h.running);
  std::string status(base::trimSpace(h.status()));
  if (!statusAllowsTest(status)) {
    return base::errorf("VPN-туннель не готов к тесту скорости: %s", status);
  }
  workerSpeedTestRequest req{
      id,          h.token,
      nodeDataURL, certificateSHA256,
      accessToken, configuredMTU >= 1280 && configuredMTU <= 1500 ? configuredMTU : 0};
  std::string text = compactJSON(workerSpeedTestRequestJSON(req));
  (void)deleteFile(h.resultPath);
  (void)deleteFile(h.requestPath);
  if (base::Error err = writeFileAtomic(h.requestPath, text, "worker-status")) {
    return base::errorf("не удалось передать тест скорости VPN-worker: %w", err);
  }
  return awaitResult(h, id, waitLimit(timeout));
}

base::Result<speedTestRequestRead> readWorkerSpeedTestRequest(const std::string& path,
                                                              const std::string& expectedToken) {
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return wide.error();
  win::uniqueHandle file(win::CreateFileW(
      wide->c_str(), win::GENERIC_READ | win::DELETE,
      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
      win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  if (!file.ok()) {
    base::Error err = base::winError(win::GetLastError());
    if (isNotExist(err)) return speedTestRequestRead{};
    return base::errorf("open %s: %w", path, err);
  }
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(file.get(), &info)) {
    return base::errorf("inspect %s: %w", path, base::winError(win::GetLastError()));
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const bool special =
      info.dwFileAttributes & (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY);
  if (special || size == 0 || size > kSpeedTestRequestLimit) {
    (void)deleteThrough(file, path);
    return unsafeRequest();
  }
  auto text = readHandle(file, path);
  (void)deleteThrough(file, path);
  if (!text.ok()) return text.error();
  // Grown since it was looked at: no more trusted than an oversized file.
  if (text->size() > kSpeedTestRequestLimit) return unsafeRequest();
  speedTestRequestRead out;
  auto doc = parseJSONDocument(*text, jsonTrailing::refused);
  if (!doc.ok()) return doc.error();
  if (base::Error err = decodeWorkerSpeedTestRequest(*doc, out.request)) return err;
  if (base::Error err = checkRequest(out.request, expectedToken)) return err;
  out.found = true;
  return out;
}

base::Error writeWorkerSpeedTestResult(const std::string& path, const workerSpeedTestResult& r) {
  return writeFileAtomic(path, compactJSON(workerSpeedTestResultJSON(r)), "worker-status");
}

}  // namespace tessaline
