/*
 * Turns the record of a finished speed test into Russian text for the user and into one log entry.
 * The details text lists the client's figures and then the node's, stopping early when the node
 * reported an error. The analysis text compares the same record with fixed thresholds and adds a
 * line for each finding, so its checks are independent and keep a fixed order. Both gather their
 * lines in a vector and join them at the end, with small formatters turning status words and unset
 * values into readable phrases. No state is kept between calls, so they may come in any order.
 */
#include "vpn/client/cmd/tessaline/speedtest/speed_test_report.h"

#include <chrono>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::string joinLines(const std::vector<std::string>& lines) {
  return base::joinStrings(lines, kLineEnd);
}

// A status outside the three known words is passed through unchanged, so a new word from the node
// stays visible in the text. An empty status gives an empty label.
std::string trafficControlLabel(std::string_view status) {
  if (status == "not_detected") return "не обнаружен";
  if (status == "shaping_detected") return "возможное ограничение обнаружено";
  if (status == "unavailable") return "проверка недоступна";
  return std::string(status);
}

// The analysis only compares this sum with zero, so it doesn't tell which of the four counters
// grew; the details text shows them one by one.
uint64_t interfaceFaults(const nodeSpeedTestResult& n) {
  return n.NetworkRXErrorsDelta + n.NetworkRXDropsDelta + n.NetworkTXErrorsDelta +
         n.NetworkTXDropsDelta;
}

// The limit lines: an exceeded traffic limit says what happened to the
// speed; otherwise a panel without shaping says that it has none.
void limitLines(const clientSpeedTestLimits& l, std::vector<std::string>& out) {
  // The exceeded limit takes precedence: when both conditions hold, only its line appears. When
  // neither holds nothing is added, which leaves the analysis free to reach its "nothing found"
  // text.
  if (l.TrafficLimitExceeded) {
    out.push_back(
        base::sprintf("Тарифный лимит трафика превышен; действие %s, скорость после лимита %d "
                      "Мбит/с.",
                      l.TrafficLimitAction, l.ThrottleSpeedMbps));
  } else if (l.PanelSpeedShapingStatus == "not_implemented") {
    out.push_back(
        "В веб-панели активный механизм искусственного ограничения скорости не обнаружен: "
        "тарифное значение хранится, но shaping не реализован.");
  }
}

}  // namespace

int64_t speedTestConfiguredMTU(std::string_view transport, const serverConfig& server) {
  // The transport is compared exactly, so it must already be in the form of the constant. A value
  // outside this range falls through to the server's general MTU, not straight to the default:
  // amneziawg_mtu 1450 with mtu 1400 gives 1400, and with mtu 1600 gives 1360.
  if (transport == protocolAmneziaWG && server.AmneziaWGMTU >= 1280 &&
      server.AmneziaWGMTU <= 1420) {
    return server.AmneziaWGMTU;
  }
  if (server.MTU >= 1280 && server.MTU <= 1500) return server.MTU;
  return 1360;
}

// The flag decides, not the number, so a measured zero prints as "0.0" and stays distinct from a
// metric that was never taken.
std::string formatSpeedMetricAvailable(bool available, double value) {
  return available ? base::sprintf("%.1f", value) : "—";
}

// Zero and negative values both count as unknown.
std::string formatConfiguredMTU(int64_t mtu) {
  return mtu > 0 ? base::sprintf("%d", mtu) : "не определён";
}

// The size is used only with the two statuses named here. Any other status, the empty one
// included, reads as unavailable and the size is ignored.
std::string formatPayloadProbe(std::string_view status, int64_t largest) {
  if (status == "ok") return base::sprintf("успешно до %d байт", largest);
  if (status == "possible_mtu_or_path_filtering") {
    return base::sprintf("прервано после %d байт", largest);
  }
  return "недоступна";
}

std::string formatTrafficControlResult(std::string_view status, std::string_view summary) {
  std::string label = trafficControlLabel(status);
  // A summary of nothing but white space is dropped, so the text never ends in empty brackets.
  // Otherwise the summary goes in as received, untrimmed.
  if (base::trimSpace(summary).empty()) return label;
  return base::sprintf("%s (%s)", label, summary);
}

std::string formatSpeedTestDetails(const clientSpeedTestFinishResponse& r) {
  const clientSpeedTestMeasurement& c = r.Client;
  const nodeSpeedTestResult& n = r.Node;
  std::vector<std::string> lines;
  lines.push_back(base::sprintf("MTU клиента: %s · проверка целостности TCP-пакета: %s",
                                formatConfiguredMTU(c.ConfiguredMTU),
                                formatPayloadProbe(c.PayloadProbeStatus, c.PayloadProbeMaxBytes)));
  // Megabytes are decimal here: 25000000 bytes print as 25.0. The cast comes before the division
  // so that the fraction survives.
  lines.push_back(base::sprintf("Объём: download %.1f МБ · upload %.1f МБ · CPU клиента %.1f%%",
                                static_cast<double>(c.DownloadBytes) / 1000000,
                                static_cast<double>(c.UploadBytes) / 1000000, c.WorkerCPUPercent));
  // With a node error the text ends after the client's two lines and the error itself, so that
  // unfilled node figures are not shown as if they had been measured.
  if (!r.NodeError.empty()) {
    lines.push_back("Телеметрия ноды: " + r.NodeError);
    return joinLines(lines);
  }
  lines.push_back(
      base::sprintf("Нода — пик потока клиента: download %.1f Мбит/с · upload %.1f Мбит/с",
                    n.PeakClientDownloadMbps, n.PeakClientUploadMbps));
  // The duration is passed as a chrono value and not as a bare count, so that its unit travels
  // with it to the formatter.
  lines.push_back(base::sprintf(
      "Нода: CPU до %.1f%% · память до %.1f%% · наблюдение %s (%d отсчётов)", n.PeakCPUUsedPercent,
      n.PeakMemoryUsedPercent, std::chrono::milliseconds(n.DurationMS), n.Samples));
  lines.push_back(base::sprintf("Интерфейс: RX errors +%d / drops +%d · TX errors +%d / drops +%d",
                                n.NetworkRXErrorsDelta, n.NetworkRXDropsDelta,
                                n.NetworkTXErrorsDelta, n.NetworkTXDropsDelta));
  lines.push_back(
      base::sprintf("UDP errors: RX +%d / TX +%d · TCP retransmits +%d · qdisc: %s",
                    n.UDPReceiveErrorsDelta, n.UDPSendErrorsDelta, n.TCPRetransSegmentsDelta,
                    formatTrafficControlResult(n.TrafficControlStatus, n.TrafficControlSummary)));
  return joinLines(lines);
}

std::string formatSpeedTestAnalysis(const clientSpeedTestFinishResponse& r) {
  const clientSpeedTestMeasurement& c = r.Client;
  const nodeSpeedTestResult& n = r.Node;
  std::vector<std::string> lines;
  // A failed client stage doesn't end the analysis: whatever figures the record holds still go
  // through every check below.
  if (!c.Error.empty()) lines.push_back("Клиентский этап не завершён: " + c.Error);
  // The thresholds for loss, jitter and latency are inclusive: a loss of exactly 2.0 percent is
  // reported, 1.9 is not.
  if (c.PacketLossPercent >= 2.0) {
    lines.push_back(base::sprintf(
        "Зафиксированы потери диагностических запросов %.1f%%; это согласуется с нестабильным "
        "каналом или фильтрацией, но TCP может скрывать фактические потери повторной передачей.",
        c.PacketLossPercent));
  }
  if (c.JitterMS >= 20.0) {
    lines.push_back(base::sprintf(
        "Jitter %.1f мс повышен и может ухудшать Discord/голосовую связь.", c.JitterMS));
  }
  if (c.LatencyAverageMS >= 150.0) {
    lines.push_back(base::sprintf("Средняя задержка %.1f мс высокая для интерактивного трафика.",
                                  c.LatencyAverageMS));
  }
  // This is the status word that formatPayloadProbe shows as interrupted, so the two texts agree
  // about the same probe.
  if (c.PayloadProbeStatus == "possible_mtu_or_path_filtering") {
    lines.push_back(
        "Проверка целостности прервалась на крупном TCP-пакете: возможны MTU/фрагментация или "
        "фильтрация пути; это сигнал, а не доказательство размера IP MTU.");
  }
  if (interfaceFaults(n) != 0) {
    lines.push_back(
        "На интерфейсе ноды выросли ошибки или drops — нужно проверить интерфейс, очередь и "
        "перегрузку ноды.");
  }
  // UDP errors are counted apart from the interface counters above, so one test can produce both
  // lines.
  if (n.UDPReceiveErrorsDelta + n.UDPSendErrorsDelta != 0) {
    lines.push_back(
        "На ноде выросли UDP errors; это может влиять на AmneziaWG/Hysteria и голосовой "
        "трафик.");
  }
  if (n.TCPRetransSegmentsDelta != 0) {
    lines.push_back(base::sprintf(
        "За время теста нода зарегистрировала %d TCP retransmits — есть признак потерь или "
        "перегрузки пути.",
        n.TCPRetransSegmentsDelta));
  }
  // Only this status adds a line. An unavailable check stays silent here and is visible only in
  // the details text and the log.
  if (n.TrafficControlStatus == "shaping_detected") {
    lines.push_back("На ноде обнаружен qdisc, способный ограничивать скорость: " +
                    n.TrafficControlSummary);
  }
  limitLines(r.Limits, lines);
  // Both speeds must be above zero, so a direction without a result is not taken for a slow one.
  // The ratio is strict: with a download of 100, an upload of 24 is reported and 25 is not. Node
  // CPU at 85 percent or more suppresses the line, since load would then explain the gap.
  if (c.DownloadMbps > 0 && c.UploadMbps > 0 && c.UploadMbps < 0.25 * c.DownloadMbps &&
      n.PeakCPUUsedPercent < 85) {
    lines.push_back(
        "Upload значительно ниже download при отсутствии явной загрузки CPU ноды; возможны "
        "ограничения исходящего канала провайдера, особенности протокола или MTU. Для вывода "
        "нужно сравнение тем же тестом по всем протоколам.");
  }
  // This must stay after all the other checks, because it takes an empty list to mean that none of
  // them fired. A new check placed below it would leave the reassuring text standing next to a
  // finding.
  if (lines.empty()) {
    lines.push_back(
        "По этому замеру явных потерь, перегрузки ноды или искусственного ограничения не "
        "найдено. Один тест не исключает кратковременную деградацию или выборочную фильтрацию "
        "провайдером.");
  }
  return joinLines(lines);
}

void logCoordinatedSpeedTestResult(std::string_view protocol, const serverConfig& server,
                                   const clientSpeedTestFinishResponse& r) {
  const clientSpeedTestMeasurement& c = r.Client;
  const nodeSpeedTestResult& n = r.Node;
  const clientSpeedTestLimits& l = r.Limits;
  // Format and arguments are matched by position alone, so a new field has to be inserted at the
  // same place in both lists. The node summary and both error texts use %q, which quotes them and
  // escapes line breaks, keeping the entry on one line and its fields separable.
  diagnosticLogf(
      "speed diagnostics result; test_id=%s server=%s server_id=%s protocol=%s "
      "latency_samples=%d latency_min_ms=%.3f latency_average_ms=%.3f latency_max_ms=%.3f "
      "jitter_ms=%.3f diagnostic_request_loss_percent=%.3f configured_mtu=%d "
      "payload_probe_status=%s payload_probe_max_bytes=%d client_download_mbps=%.3f "
      "client_upload_mbps=%.3f client_download_bytes=%d client_upload_bytes=%d "
      "client_worker_cpu_percent=%.1f client_tunnel_rx_delta=%d client_tunnel_tx_delta=%d "
      "transport_path=%s node_peak_download_mbps=%.3f node_peak_upload_mbps=%.3f "
      "node_peak_cpu_percent=%.1f node_peak_memory_percent=%.1f "
      "node_interface_rx_errors_delta=%d node_interface_rx_drops_delta=%d "
      "node_interface_tx_errors_delta=%d node_interface_tx_drops_delta=%d "
      "node_udp_rx_errors_delta=%d node_udp_tx_errors_delta=%d node_tcp_retrans_delta=%d "
      "node_traffic_control_status=%s node_traffic_control_summary=%q "
      "node_counters_available=%t plan_max_speed_mbps=%d "
      "effective_configured_max_speed_mbps=%d traffic_limit_exceeded=%t "
      "server_declared_capacity_mbps=%d panel_speed_shaping_status=%s node_error=%q "
      "client_error=%q",
      r.TestID, server.ServerName, server.stableID(),
      protocolDisplayName(normalizeProtocolMode(protocol)), c.LatencySamples, c.LatencyMinMS,
      c.LatencyAverageMS, c.LatencyMaxMS, c.JitterMS, c.PacketLossPercent, c.ConfiguredMTU,
      c.PayloadProbeStatus, c.PayloadProbeMaxBytes, c.DownloadMbps, c.UploadMbps, c.DownloadBytes,
      c.UploadBytes, c.WorkerCPUPercent, c.TunnelRXDelta, c.TunnelTXDelta, c.TransportPath,
      n.PeakClientDownloadMbps, n.PeakClientUploadMbps, n.PeakCPUUsedPercent,
      n.PeakMemoryUsedPercent, n.NetworkRXErrorsDelta, n.NetworkRXDropsDelta,
      n.NetworkTXErrorsDelta, n.NetworkTXDropsDelta, n.UDPReceiveErrorsDelta, n.UDPSendErrorsDelta,
      n.TCPRetransSegmentsDelta, n.TrafficControlStatus, n.TrafficControlSummary,
      n.ProtocolCountersPresent, l.PlanMaxSpeedMbps, l.EffectiveConfiguredMaxSpeedMbps,
      l.TrafficLimitExceeded, l.ServerDeclaredCapacityMbps, l.PanelSpeedShapingStatus, r.NodeError,
      c.Error);
}

}  // namespace tessaline
