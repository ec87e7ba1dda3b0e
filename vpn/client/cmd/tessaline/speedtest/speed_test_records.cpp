/*
 * Converts the speed-test records to and from JSON through one visitor function per flat record. A
 * visitor names each key, field and omission rule once, and the object passed in decides the
 * direction: jsonWriter copies fields into a document, jsonReader fills them from one, so both
 * directions share the same keys. Records that hold other records are put together by hand from
 * these parts. Decoding changes only the members it finds, so the caller passes a freshly
 * constructed record and drops it when an Error comes back.
 */
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {
namespace {

// One member of a record: its key and whether a zero value is left out.
enum class omit { never, zero };

// Writes the members a visitor names, leaving out zero ones marked so.
struct jsonWriter {
  // Keeps keys in insertion order, so the order of calls in a visitor is the order in the output.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  template <class T>
  void operator()(const char* key, const T& v, omit o) {
    // T{} is 0, false or an empty string: with omit::zero a loss of 0.0 writes no key, with
    // omit::never an upload of 0 bytes is written as 0.
    if (o == omit::zero && v == T{}) return;
    doc[key] = v;
  }
};

// Reads the members a visitor names with the account service's rules.
struct jsonReader {
  // Collects the outcome of all members: the operators return nothing, so a failure is seen only
  // through f.error() after the visit.
  jsonFields f;
  std::string what;
  // The overload follows the exact field type, since a non-const reference does not bind to a
  // converted value; a field of a new type does not compile until it gets an overload.
  void operator()(const char* key, std::string& v, omit) { f.text(key, v); }
  void operator()(const char* key, int64_t& v, omit) { f.integer(key, v); }
  void operator()(const char* key, bool& v, omit) { f.flag(key, v); }
  void operator()(const char* key, double& v, omit) {
    const nlohmann::json* m = f.member(key);
    if (!m) return;
    // Whole numbers pass too, so 12 is read as 12.0, but the string "12" fails and leaves v as it
    // was.
    if (!m->is_number()) return f.fail(base::errorf("%s: field %q: want number", what, key));
    v = m->get<double>();
  }
  void operator()(const char* key, uint64_t& v, omit) {
    const nlohmann::json* m = f.member(key);
    if (!m) return;
    // The parser stores 7 as unsigned, while a document built in code from a signed 7 lands in the
    // next branch; -1 and 7.0 match neither and fail.
    if (m->is_number_unsigned()) {
      v = m->get<uint64_t>();
    } else if (m->is_number_integer() && m->get<int64_t>() >= 0) {
      v = static_cast<uint64_t>(m->get<int64_t>());
    } else {
      f.fail(base::errorf("%s: field %q: want unsigned integer", what, key));
    }
  }
};

// R is deduced as const for writing and as mutable for reading, which lets one list serve both. A
// new field needs its line here, or it is neither written nor read.
template <class R, class V>
void visitMeasurement(R& m, V&& v) {
  v("latency_samples", m.LatencySamples, omit::zero);
  v("latency_min_ms", m.LatencyMinMS, omit::zero);
  v("latency_average_ms", m.LatencyAverageMS, omit::zero);
  v("latency_max_ms", m.LatencyMaxMS, omit::zero);
  v("jitter_ms", m.JitterMS, omit::zero);
  v("packet_loss_percent", m.PacketLossPercent, omit::zero);
  v("payload_probe_max_bytes", m.PayloadProbeMaxBytes, omit::zero);
  v("payload_probe_status", m.PayloadProbeStatus, omit::zero);
  v("configured_mtu", m.ConfiguredMTU, omit::zero);
  // Transfer figures are written even at zero, so a phase that moved nothing still shows up in the
  // record.
  v("download_bytes", m.DownloadBytes, omit::never);
  v("download_duration_ms", m.DownloadDurationMS, omit::never);
  v("download_mbps", m.DownloadMbps, omit::never);
  v("upload_bytes", m.UploadBytes, omit::never);
  v("upload_duration_ms", m.UploadDurationMS, omit::never);
  v("upload_mbps", m.UploadMbps, omit::never);
  v("worker_cpu_percent", m.WorkerCPUPercent, omit::zero);
  v("tunnel_rx_delta", m.TunnelRXDelta, omit::zero);
  v("tunnel_tx_delta", m.TunnelTXDelta, omit::zero);
  v("transport_path", m.TransportPath, omit::zero);
  v("error", m.Error, omit::zero);
}

// All but the summary are written at zero, so the JSON tells a counter that stayed at 0 from a
// missing one.
template <class R, class V>
void visitNode(R& n, V&& v) {
  v("duration_ms", n.DurationMS, omit::never);
  v("samples", n.Samples, omit::never);
  v("client_download_bytes", n.ClientDownloadBytes, omit::never);
  v("client_upload_bytes", n.ClientUploadBytes, omit::never);
  v("peak_client_download_mbps", n.PeakClientDownloadMbps, omit::never);
  v("peak_client_upload_mbps", n.PeakClientUploadMbps, omit::never);
  v("average_network_rx_mbps", n.AverageNetworkRXMbps, omit::never);
  v("average_network_tx_mbps", n.AverageNetworkTXMbps, omit::never);
  v("peak_cpu_used_percent", n.PeakCPUUsedPercent, omit::never);
  v("peak_memory_used_percent", n.PeakMemoryUsedPercent, omit::never);
  v("udp_receive_errors_delta", n.UDPReceiveErrorsDelta, omit::never);
  v("udp_send_errors_delta", n.UDPSendErrorsDelta, omit::never);
  v("network_rx_errors_delta", n.NetworkRXErrorsDelta, omit::never);
  v("network_rx_drops_delta", n.NetworkRXDropsDelta, omit::never);
  v("network_tx_errors_delta", n.NetworkTXErrorsDelta, omit::never);
  v("network_tx_drops_delta", n.NetworkTXDropsDelta, omit::never);
  v("tcp_retrans_segments_delta", n.TCPRetransSegmentsDelta, omit::never);
  v("traffic_control_status", n.TrafficControlStatus, omit::never);
  v("traffic_control_summary", n.TrafficControlSummary, omit::zero);
  v("protocol_counters_present", n.ProtocolCountersPresent, omit::never);
}

template <class R, class V>
void visitLimits(R& l, V&& v) {
  v("account_unlimited", l.AccountUnlimited, omit::never);
  v("plan_max_speed_mbps", l.PlanMaxSpeedMbps, omit::zero);
  v("promo_extra_speed_mbps", l.PromoExtraSpeedMbps, omit::zero);
  v("effective_configured_max_speed_mbps", l.EffectiveConfiguredMaxSpeedMbps, omit::zero);
  v("traffic_limit_gb", l.TrafficLimitGB, omit::zero);
  v("traffic_used_bytes", l.TrafficUsedBytes, omit::zero);
  v("traffic_limit_action", l.TrafficLimitAction, omit::zero);
  v("throttle_speed_mbps", l.ThrottleSpeedMbps, omit::zero);
  v("traffic_limit_exceeded", l.TrafficLimitExceeded, omit::never);
  v("server_declared_capacity_mbps", l.ServerDeclaredCapacityMbps, omit::zero);
  v("panel_speed_shaping_status", l.PanelSpeedShapingStatus, omit::never);
}

template <class R, class V>
void visitRequest(R& r, V&& v) {
  v("test_id", r.TestID, omit::never);
  v("token", r.Token, omit::never);
  v("node_data_url", r.NodeDataURL, omit::never);
  v("node_certificate_sha256", r.NodeCertificateSHA256, omit::never);
  v("node_access_token", r.NodeAccessToken, omit::never);
  v("configured_mtu", r.ConfiguredMTU, omit::zero);
}

template <class R, class V>
void visitStart(R& r, V&& v) {
  v("test_id", r.TestID, omit::never);
  v("node_data_url", r.NodeDataURL, omit::never);
  v("node_certificate_sha256", r.NodeCertificateSHA256, omit::never);
  v("node_access_token", r.NodeAccessToken, omit::never);
}

// The visit function is a plain pointer, so callers name R explicitly: a lambda converts to the
// pointer, but R cannot be deduced from it.
template <class R>
base::Error decodeWith(const nlohmann::json& doc, const char* what, R& out,
                       void (*visit)(R&, jsonReader&)) {
  jsonReader r{jsonFields(doc, what), what};
  // Visits every member even after a bad one, so out may be partly filled when the Error is
  // returned.
  visit(out, r);
  return r.f.error();
}

// A nested record: absent or null keeps zero, anything but an object fails.
template <class R>
base::Error decodeNested(jsonFields& f, const char* key, R& out,
                         base::Error (*decode)(const nlohmann::json&, R&)) {
  const nlohmann::json* m = f.member(key);
  if (!m) return base::Error();
  // Returned directly and not stored in f, so the caller has to look at both f.error() and this
  // result.
  if (!m->is_object()) return base::errorf("field %q: want object", key);
  return decode(*m, out);
}

base::Error decodeNodeInto(const nlohmann::json& doc, nodeSpeedTestResult& out) {
  return decodeWith<nodeSpeedTestResult>(
      doc, "nodeSpeedTestResult", out,
      [](nodeSpeedTestResult& n, jsonReader& r) { visitNode(n, r); });
}

base::Error decodeLimitsInto(const nlohmann::json& doc, clientSpeedTestLimits& out) {
  return decodeWith<clientSpeedTestLimits>(
      doc, "clientSpeedTestLimits", out,
      [](clientSpeedTestLimits& l, jsonReader& r) { visitLimits(l, r); });
}

}  // namespace

nlohmann::ordered_json speedTestMeasurementJSON(const clientSpeedTestMeasurement& m) {
  jsonWriter w;
  visitMeasurement(m, w);
  return w.doc;
}

nlohmann::ordered_json nodeSpeedTestResultJSON(const nodeSpeedTestResult& n) {
  jsonWriter w;
  visitNode(n, w);
  return w.doc;
}

nlohmann::ordered_json speedTestLimitsJSON(const clientSpeedTestLimits& l) {
  jsonWriter w;
  visitLimits(l, w);
  return w.doc;
}

nlohmann::ordered_json speedTestFinishResponseJSON(const clientSpeedTestFinishResponse& r) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["test_id"] = r.TestID;
  // The three nested objects are present even when a record is all zeros; client then still has
  // its six transfer keys.
  doc["client"] = speedTestMeasurementJSON(r.Client);
  doc["node"] = nodeSpeedTestResultJSON(r.Node);
  doc["limits"] = speedTestLimitsJSON(r.Limits);
  if (!r.NodeError.empty()) doc["node_error"] = r.NodeError;
  return doc;
}

nlohmann::ordered_json workerSpeedTestRequestJSON(const workerSpeedTestRequest& r) {
  jsonWriter w;
  visitRequest(r, w);
  return w.doc;
}

nlohmann::ordered_json workerSpeedTestResultJSON(const workerSpeedTestResult& r) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["test_id"] = r.TestID;
  doc["measurement"] = speedTestMeasurementJSON(r.Measurement);
  return doc;
}

base::Error decodeSpeedTestStart(const nlohmann::json& doc, clientSpeedTestStartResponse& out) {
  return decodeWith<clientSpeedTestStartResponse>(
      doc, "clientSpeedTestStartResponse", out,
      [](clientSpeedTestStartResponse& s, jsonReader& r) { visitStart(s, r); });
}

base::Error decodeSpeedTestMeasurement(const nlohmann::json& doc, clientSpeedTestMeasurement& out) {
  return decodeWith<clientSpeedTestMeasurement>(
      doc, "clientSpeedTestMeasurement", out,
      [](clientSpeedTestMeasurement& m, jsonReader& r) { visitMeasurement(m, r); });
}

base::Error decodeSpeedTestFinish(const nlohmann::json& doc, clientSpeedTestFinishResponse& out) {
  jsonFields f(doc, "clientSpeedTestFinishResponse");
  f.text("test_id", out.TestID);
  f.text("node_error", out.NodeError);
  // Checked before the nested records, because their errors come back separately and the final
  // return does not look at f again.
  if (f.error()) return f.error();
  if (base::Error err = decodeNested(f, "client", out.Client, decodeSpeedTestMeasurement))
    return err;
  // Nested records are decoded in turn and the first failure stops: a bad node leaves client
  // filled and limits untouched.
  if (base::Error err = decodeNested(f, "node", out.Node, decodeNodeInto)) return err;
  return decodeNested(f, "limits", out.Limits, decodeLimitsInto);
}

base::Error decodeWorkerSpeedTestRequest(const nlohmann::json& doc, workerSpeedTestRequest& out) {
  // A null root fails here, although decodeNested accepts a null nested record.
  if (!doc.is_object()) return base::newError("workerSpeedTestRequest: want object");
  return decodeWith<workerSpeedTestRequest>(
      doc, "workerSpeedTestRequest", out,
      [](workerSpeedTestRequest& q, jsonReader& r) { visitRequest(q, r); });
}

base::Error decodeWorkerSpeedTestResult(const nlohmann::json& doc, workerSpeedTestResult& out) {
  if (!doc.is_object()) return base::newError("workerSpeedTestResult: want object");
  jsonFields f(doc, "workerSpeedTestResult");
  f.text("test_id", out.TestID);
  if (f.error()) return f.error();
  return decodeNested(f, "measurement", out.Measurement, decodeSpeedTestMeasurement);
}

std::string compactJSON(const nlohmann::ordered_json& doc) {
  // Indent -1 puts everything on one line, and ensure_ascii false leaves Cyrillic messages as
  // UTF-8. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would
  // throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessaline
