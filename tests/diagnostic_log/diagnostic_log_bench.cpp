// Cost of one log line: the redaction pipeline over a mix of lines such as
// the roles write, and the same with the append to the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace {

std::vector<std::string> sampleLines() {
  std::vector<std::string> lines = {
      "worker sweep; attempt=4312-3 candidate=2/8 server=nl-ams-01 transport=reality "
      "endpoint=203.0.113.7:443 result=ok elapsed=1.532s",
      "tunnel status publication failed; status=\"up: Amsterdam · AmneziaWG 2.0\" "
      "error=open C:\\Users\\Ivan\\AppData\\Roaming\\Tessaline\\run\\status-0a1b.txt: "
      "access denied",
      "account refresh finished; url=https://api.service.example/api/v1/client/account?rev=7 "
      "status=200 elapsed=312ms",
      "login request; Authorization: Bearer "
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "bypass route added; dst=198.51.100.20/32 gw=192.168.1.1 luid=0x6000000000000 metric=5",
      "leak monitor tick; dns_barrier=true ipv6_barrier=true teredo=disabled interval=2s",
      R"(worker config received; config={"server_id":"nl-ams-01","wg_private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=","mtu":1280,"kill_switch":true})",
      "pinned certificate; pem=-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUfQ\n"
      "-----END CERTIFICATE-----",
      "process role dispatch; exe=C:\\Program Files\\Tessaline\\tessaline.exe "
      "args=-tunnel-worker",
      "error: Подключение не удалось: превышено время ожидания ответа сервера",
      "control-plane dns cache hit; host=api.service.example addr=203.0.113.10 age=250ms",
      "tunnel telemetry; attempt=4312-3 rx=123456789 tx=6543210 handshake_age=12s valid=true",
      "gui panic; recovered=runtime error stack=\"goroutine 1 [running]:\\nmain.runGUI()\\n"
      "\\tC:/build/ui_windows.go:123 +0x1a\"",
      "speed test finished; download_mbps=87.5 upload_mbps=41.2 jitter=3.2ms loss=0.0",
      "settings saved; theme=dark protocol_mode=auto kill_switch=true log_dns_routes=false",
  };
  std::string longLine = "candidate list;";
  for (int i = 0; i < 60; ++i) {
    longLine += " server=de-fra-" + std::to_string(i) +
                ".nodes.service.example rtt=" + std::to_string(20 + i) + "ms";
  }
  lines.push_back(longLine);
  return lines;
}

void BM_LinePipeline(benchmark::State& state) {
  std::vector<std::string> lines = sampleLines();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(tessaline::diagnosticLine(l));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LinePipeline);

// The longest line of the mix alone: about 3 KiB of host names.
void BM_LongLine(benchmark::State& state) {
  std::string line = sampleLines().back();
  for (auto _ : state) benchmark::DoNotOptimize(tessaline::diagnosticLine(line));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LongLine);

void BM_WriteLine(benchmark::State& state) {
  char tmpl[] = "/tmp/diaglog-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("APPDATA", tmpl, 1);
  std::vector<std::string> lines = sampleLines();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) tessaline::writeDiagnosticMessage(l);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_WriteLine);

}  // namespace

BENCHMARK_MAIN();
