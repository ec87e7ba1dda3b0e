// What a finished test tells the user: the MTU reported with it, the cards'
// values, the details, the diagnosis by its thresholds, and the log's one
// summary line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_report.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// The rows fix how two settings become one reported MTU. Values from 1280 to 1500 are usable and
// others are ignored, so 1279 with 1501 falls back to 1360, and a zero counts as not set. For
// amneziawg the smaller usable value wins: 1440 with 1400 gives 1400. The other transports here
// ignore AmneziaWGMTU, so hysteria2 with 1300 and 1500 reports 1500.
TEST(SpeedTestReport, ConfiguredMTUOfTheTransport) {
  struct row {
    const char* transport;
    int64_t awgMTU, mtu, want;
  } rows[] = {
      {"reality_direct", 0, 0, 1360},       {"amneziawg", 1440, 1400, 1400},
      {"amneziawg", 1420, 0, 1420},         {"amneziawg", 1280, 1500, 1280},
      {"amneziawg", 1279, 1501, 1360},      {"hysteria2", 1300, 1500, 1500},
      {"reality_direct", 1300, 1279, 1360},
  };
  for (const row& r : rows) {
    serverConfig s;
    s.AmneziaWGMTU = r.awgMTU;
    s.MTU = r.mtu;
    EXPECT_EQ(speedTestConfiguredMTU(r.transport, s), r.want)
        << r.transport << " " << r.awgMTU << " " << r.mtu;
  }
}

// A metric that was not measured shows a dash whatever number comes with it, so a measured zero
// can be told apart as 0.0.
TEST(SpeedTestReport, CardsPayloadAndQueueTexts) {
  EXPECT_EQ(formatSpeedMetricAvailable(false, 12.34), "—");
  EXPECT_EQ(formatSpeedMetricAvailable(true, 12.36), "12.4");
  EXPECT_EQ(formatSpeedMetricAvailable(true, 0), "0.0");
  // The status picks the wording, and the byte count appears just for the finished and the cut-off
  // probe. An empty status reads as unavailable, even with 512 bytes recorded.
  EXPECT_EQ(formatPayloadProbe("ok", 65536), "успешно до 65536 байт");
  EXPECT_EQ(formatPayloadProbe("possible_mtu_or_path_filtering", 1400), "прервано после 1400 байт");
  EXPECT_EQ(formatPayloadProbe("unavailable", 0), "недоступна");
  EXPECT_EQ(formatPayloadProbe("", 512), "недоступна");
  // A summary follows in parentheses, but one made of blanks adds nothing. A status without a
  // translation, such as fq_codel, passes through unchanged; an empty one still gets its summary,
  // hence the leading space in the last case.
  EXPECT_EQ(formatTrafficControlResult("not_detected", " "), "не обнаружен");
  EXPECT_EQ(formatTrafficControlResult("shaping_detected", "tbf 50mbit"),
            "возможное ограничение обнаружено (tbf 50mbit)");
  EXPECT_EQ(formatTrafficControlResult("unavailable", ""), "проверка недоступна");
  EXPECT_EQ(formatTrafficControlResult("fq_codel", ""), "fq_codel");
  EXPECT_EQ(formatTrafficControlResult("", "x"), " (x)");
}

// The healthy baseline of the tests below. No diagnosis may fire on it, because the analysis rows
// change a few values and expect just that change to show. Its numbers agree: 150000000 bytes in
// 6000 ms are 200 Mbit/s, and 30000000 bytes in 3000 ms are 80. Upload is thus 40% of download,
// above the quarter below which it counts as low.
clientSpeedTestFinishResponse sampleRecord() {
  clientSpeedTestFinishResponse r;
  r.TestID = "0123456789abcdef01234567";
  clientSpeedTestMeasurement& c = r.Client;
  c.LatencySamples = 10;
  c.LatencyMinMS = 41.2;
  c.LatencyAverageMS = 43.25;
  c.LatencyMaxMS = 47.5;
  c.JitterMS = 1.5;
  c.PayloadProbeMaxBytes = 65536;
  c.PayloadProbeStatus = "ok";
  c.ConfiguredMTU = 1400;
  c.DownloadBytes = 150000000;
  c.DownloadDurationMS = 6000;
  c.DownloadMbps = 200;
  c.UploadBytes = 30000000;
  c.UploadDurationMS = 3000;
  c.UploadMbps = 80;
  c.WorkerCPUPercent = 12.34;
  c.TunnelRXDelta = 151000000;
  c.TunnelTXDelta = 31000000;
  c.TransportPath = "native_wintun";
  nodeSpeedTestResult& n = r.Node;
  n.DurationMS = 12345;
  n.Samples = 50;
  n.PeakClientDownloadMbps = 210.04;
  n.PeakClientUploadMbps = 85.5;
  n.PeakCPUUsedPercent = 40;
  n.PeakMemoryUsedPercent = 22.5;
  n.TrafficControlStatus = "not_detected";
  n.ProtocolCountersPresent = true;
  // With not_implemented here the clean row would gain the panel remark, so the rows that need it
  // overwrite this value.
  r.Limits.PanelSpeedShapingStatus = "implemented";
  return r;
}

TEST(SpeedTestReport, DetailsWithTheNodeAndWithoutIt) {
  clientSpeedTestFinishResponse r = sampleRecord();
  r.Node.NetworkRXErrorsDelta = 1;
  r.Node.NetworkTXDropsDelta = 4;
  r.Node.UDPSendErrorsDelta = 2;
  r.Node.TCPRetransSegmentsDelta = 7;
  // Megabytes are decimal, so 150000000 bytes print as 150.0, and 12345 ms print as 12.345s. Lines
  // are parted by CRLF with none after the last, and the comparison is exact, so a changed
  // separator fails too.
  EXPECT_EQ(formatSpeedTestDetails(r),
            "MTU клиента: 1400 · проверка целостности TCP-пакета: успешно до 65536 байт\r\n"
            "Объём: download 150.0 МБ · upload 30.0 МБ · CPU клиента 12.3%\r\n"
            "Нода — пик потока клиента: download 210.0 Мбит/с · upload 85.5 Мбит/с\r\n"
            "Нода: CPU до 40.0% · память до 22.5% · наблюдение 12.345s (50 отсчётов)\r\n"
            "Интерфейс: RX errors +1 / drops +0 · TX errors +0 / drops +4\r\n"
            "UDP errors: RX +0 / TX +2 · TCP retransmits +7 · qdisc: не обнаружен");
  // Without node data the four node lines give way to one carrying NodeError. An MTU of zero reads
  // as not determined, while untouched byte counts and CPU still print as 0.0.
  clientSpeedTestFinishResponse lost;
  lost.Client.PayloadProbeStatus = "possible_mtu_or_path_filtering";
  lost.Client.PayloadProbeMaxBytes = 1400;
  lost.NodeError = "данные ноды недоступны: HTTP 502";
  EXPECT_EQ(formatSpeedTestDetails(lost),
            "MTU клиента: не определён · проверка целостности TCP-пакета: прервано после 1400 "
            "байт\r\n"
            "Объём: download 0.0 МБ · upload 0.0 МБ · CPU клиента 0.0%\r\n"
            "Телеметрия ноды: данные ноды недоступны: HTTP 502");
}

const std::string kNothingFound =
    "По этому замеру явных потерь, перегрузки ноды или искусственного ограничения не найдено. "
    "Один тест не исключает кратковременную деградацию или выборочную фильтрацию провайдером.";
const std::string kUploadLow =
    "Upload значительно ниже download при отсутствии явной загрузки CPU ноды; возможны "
    "ограничения исходящего канала провайдера, особенности протокола или MTU. Для вывода нужно "
    "сравнение тем же тестом по всем протоколам.";
const std::string kPanel =
    "В веб-панели активный механизм искусственного ограничения скорости не обнаружен: "
    "тарифное значение хранится, но shaping не реализован.";

// Loss of 2.0% and jitter of 20.0 ms count, 1.99 and 19.99 do not; latency counts at 150.0 ms but
// not at 149.9. The whole text is compared, so a rule that fires by mistake fails its row even
// when the expected line is there too.
TEST(SpeedTestReport, AnalysisRulesAndTheirBoundaries) {
  using edit = std::function<void(clientSpeedTestFinishResponse&)>;
  struct row {
    const char* name;
    edit change;
    std::vector<std::string> lines;
  };
  const std::string loss2 =
      "Зафиксированы потери диагностических запросов 2.0%; это согласуется с нестабильным "
      "каналом или фильтрацией, но TCP может скрывать фактические потери повторной передачей.";
  const std::vector<row> rows = {
      {"a clean test", nullptr, {kNothingFound}},
      {"loss 2.0 counts", [](auto& r) { r.Client.PacketLossPercent = 2.0; }, {loss2}},
      {"loss 1.99 does not", [](auto& r) { r.Client.PacketLossPercent = 1.99; }, {kNothingFound}},
      {"jitter 19.99 does not", [](auto& r) { r.Client.JitterMS = 19.99; }, {kNothingFound}},
      {"jitter 20.0 counts",
       [](auto& r) { r.Client.JitterMS = 20.0; },
       {"Jitter 20.0 мс повышен и может ухудшать Discord/голосовую связь."}},
      {"latency 150.0 counts",
       [](auto& r) { r.Client.LatencyAverageMS = 150.0; },
       {"Средняя задержка 150.0 мс высокая для интерактивного трафика."}},
      {"latency 149.9 does not",
       [](auto& r) { r.Client.LatencyAverageMS = 149.9; },
       {kNothingFound}},
      {"payload cut",
       [](auto& r) { r.Client.PayloadProbeStatus = "possible_mtu_or_path_filtering"; },
       {"Проверка целостности прервалась на крупном TCP-пакете: возможны MTU/фрагментация или "
        "фильтрация пути; это сигнал, а не доказательство размера IP MTU."}},
      {"interface drops",
       [](auto& r) { r.Node.NetworkRXDropsDelta = 1; },
       {"На интерфейсе ноды выросли ошибки или drops — нужно проверить интерфейс, очередь и "
        "перегрузку ноды."}},
      {"UDP errors",
       [](auto& r) { r.Node.UDPReceiveErrorsDelta = 3; },
       {"На ноде выросли UDP errors; это может влиять на AmneziaWG/Hysteria и голосовой "
        "трафик."}},
      {"retransmits",
       [](auto& r) { r.Node.TCPRetransSegmentsDelta = 12; },
       {"За время теста нода зарегистрировала 12 TCP retransmits — есть признак потерь или "
        "перегрузки пути."}},
      {"shaping qdisc",
       [](auto& r) {
         r.Node.TrafficControlStatus = "shaping_detected";
         r.Node.TrafficControlSummary = "tbf rate 50Mbit";
       },
       {"На ноде обнаружен qdisc, способный ограничивать скорость: tbf rate 50Mbit"}},
      {"limit exceeded keeps the panel quiet",
       [](auto& r) {
         // On its own not_implemented produces kPanel, as the next row shows. Once the limit is
         // exceeded, the limit's line appears and the panel remark must stay out.
         r.Limits.TrafficLimitExceeded = true;
         r.Limits.TrafficLimitAction = "throttle";
         r.Limits.ThrottleSpeedMbps = 10;
         r.Limits.PanelSpeedShapingStatus = "not_implemented";
       },
       {"Тарифный лимит трафика превышен; действие throttle, скорость после лимита 10 Мбит/с."}},
      {"panel without shaping",
       [](auto& r) { r.Limits.PanelSpeedShapingStatus = "not_implemented"; },
       {kPanel}},
      {"upload low, node CPU 84.9",
       [](auto& r) {
         // A quarter of the 200 Mbit/s download is 50, so 49.9 is just low enough, while the row
         // with exactly 50 finds nothing. The CPU of 84.9 stays just under its own limit of 85.
         r.Client.UploadMbps = 49.9;
         r.Node.PeakCPUUsedPercent = 84.9;
       },
       {kUploadLow}},
      {"upload low, node CPU 85.0",
       [](auto& r) {
         // The upload is as low as above, but at 85.0 the node counts as busy and the upload
         // remark is dropped, with no other line in its place.
         r.Client.UploadMbps = 49.9;
         r.Node.PeakCPUUsedPercent = 85.0;
       },
       {kNothingFound}},
      {"upload exactly a quarter", [](auto& r) { r.Client.UploadMbps = 50; }, {kNothingFound}},
      {"no probe answered: the error first, then the loss",
       [](auto& r) {
         // Clears the baseline, so both speeds are zero and the shaping status is empty. Neither
         // may add a remark: zero upload is not below a quarter of zero download.
         r = {};
         r.Client.Error = "latency: нода не ответила ни на один диагностический запрос";
         r.Client.PacketLossPercent = 100;
       },
       {"Клиентский этап не завершён: latency: нода не ответила ни на один диагностический "
        "запрос",
        "Зафиксированы потери диагностических запросов 100.0%; это согласуется с нестабильным "
        "каналом или фильтрацией, но TCP может скрывать фактические потери повторной "
        "передачей."}},
  };
  for (const row& r : rows) {
    clientSpeedTestFinishResponse rec = sampleRecord();
    // Calling an empty std::function throws std::bad_function_call, hence the test for the clean
    // row.
    if (r.change) r.change(rec);
    std::string want;
    for (size_t i = 0; i < r.lines.size(); ++i) want += (i ? "\r\n" : "") + r.lines[i];
    EXPECT_EQ(formatSpeedTestAnalysis(rec), want) << r.name;
  }
}

TEST(SpeedTestReport, OneSummaryLineInTheLog) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/speedtest-log-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  diagnosticLogHooks hooks;
  hooks.folder = [dir]() -> base::Result<std::string> { return dir.string(); };
  setDiagnosticLogHooks(hooks);
  clientSpeedTestFinishResponse r = sampleRecord();
  r.Node.TrafficControlSummary = "pfifo \"fast\"";
  r.Client.Error = "upload: HTTP 413";
  r.Limits.PlanMaxSpeedMbps = 100;
  serverConfig s;
  s.ServerName = "Франкфурт";
  s.ServerID = "fra-1";
  // The blanks around AWG must be trimmed and the short name turned into its display form,
  // AmneziaWG 2.0.
  logCoordinatedSpeedTestResult(" AWG ", s, r);
  // Takes the folder hook out before the directory is deleted, so later logging is not sent there.
  setDiagnosticLogHooks({});
  std::ifstream in(dir / "diagnostic.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.find("speed diagnostics result;") != std::string::npos) lines.push_back(l);
  // Runs before the assertions, because a failed ASSERT returns from the test at once and would
  // leave the directory behind. The lines are already in memory.
  fs::remove_all(dir);
  // Has to stop the test on failure, as lines[0] does not exist when nothing was logged.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // A substring search leaves room for whatever the log puts before or after. Field order and
  // format are fixed: three decimals for milliseconds, measured speeds and loss, one for CPU and
  // memory percentages. Quotes inside the summary get a backslash, and an empty node error still
  // prints as a pair of quotes.
  EXPECT_NE(
      l.find("speed diagnostics result; test_id=0123456789abcdef01234567 server=Франкфурт "
             "server_id=fra-1 protocol=AmneziaWG 2.0 latency_samples=10 latency_min_ms=41.200 "
             "latency_average_ms=43.250 latency_max_ms=47.500 jitter_ms=1.500 "
             "diagnostic_request_loss_percent=0.000 configured_mtu=1400 payload_probe_status=ok "
             "payload_probe_max_bytes=65536 client_download_mbps=200.000 "
             "client_upload_mbps=80.000 client_download_bytes=150000000 "
             "client_upload_bytes=30000000 client_worker_cpu_percent=12.3 "
             "client_tunnel_rx_delta=151000000 client_tunnel_tx_delta=31000000 "
             "transport_path=native_wintun node_peak_download_mbps=210.040 "
             "node_peak_upload_mbps=85.500 node_peak_cpu_percent=40.0 "
             "node_peak_memory_percent=22.5 node_interface_rx_errors_delta=0 "
             "node_interface_rx_drops_delta=0 node_interface_tx_errors_delta=0 "
             "node_interface_tx_drops_delta=0 node_udp_rx_errors_delta=0 "
             "node_udp_tx_errors_delta=0 node_tcp_retrans_delta=0 "
             "node_traffic_control_status=not_detected "
             "node_traffic_control_summary=\"pfifo \\\"fast\\\"\" node_counters_available=true "
             "plan_max_speed_mbps=100 effective_configured_max_speed_mbps=0 "
             "traffic_limit_exceeded=false server_declared_capacity_mbps=0 "
             "panel_speed_shaping_status=implemented node_error=\"\" "
             "client_error=\"upload: HTTP 413\""),
      std::string::npos)
      << l;
}

}  // namespace
}  // namespace tessaline
