// The records of a speed test as the service, the hand-off files and the
// dialog carry them, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessaline {

// Its keys are also found in workerSpeedTestRequest, which adds a token and the MTU; this record
// is only decoded here, with no writer beside it.
struct clientSpeedTestStartResponse {
  std::string TestID;                 // "test_id"
  std::string NodeDataURL;            // "node_data_url"
  std::string NodeCertificateSHA256;  // "node_certificate_sha256"
  std::string NodeAccessToken;        // "node_access_token"
};

// One type serves the worker's result file and the client part of the finish response. Zero in a
// latency, payload, tunnel or CPU field is left out of the JSON and reads back as zero, so a
// measured loss of 0 percent and a loss never measured look the same.
struct clientSpeedTestMeasurement {
  int64_t LatencySamples = 0;
  double LatencyMinMS = 0;
  double LatencyAverageMS = 0;
  double LatencyMaxMS = 0;
  double JitterMS = 0;
  double PacketLossPercent = 0;
  int64_t PayloadProbeMaxBytes = 0;
  std::string PayloadProbeStatus;
  int64_t ConfiguredMTU = 0;
  int64_t DownloadBytes = 0;
  int64_t DownloadDurationMS = 0;
  double DownloadMbps = 0;
  int64_t UploadBytes = 0;
  int64_t UploadDurationMS = 0;
  double UploadMbps = 0;
  double WorkerCPUPercent = 0;
  // Signed, and written whenever it is not zero, so a negative difference survives the round trip.
  int64_t TunnelRXDelta = 0;
  int64_t TunnelTXDelta = 0;
  std::string TransportPath;
  // Carries a failure as text inside the record, next to the figures; an empty text writes no key.
  std::string Error;

  // Compares doubles exactly, so a NaN in any rate makes a record unequal even to itself.
  bool operator==(const clientSpeedTestMeasurement&) const = default;
};

struct nodeSpeedTestResult {
  int64_t DurationMS = 0;
  int64_t Samples = 0;
  int64_t ClientDownloadBytes = 0;
  int64_t ClientUploadBytes = 0;
  double PeakClientDownloadMbps = 0;
  double PeakClientUploadMbps = 0;
  double AverageNetworkRXMbps = 0;
  double AverageNetworkTXMbps = 0;
  double PeakCPUUsedPercent = 0;
  double PeakMemoryUsedPercent = 0;
  // Unsigned, unlike the byte counts above: the decoder refuses negative values here and takes the
  // full 64-bit range.
  uint64_t UDPReceiveErrorsDelta = 0;
  uint64_t UDPSendErrorsDelta = 0;
  uint64_t NetworkRXErrorsDelta = 0;
  uint64_t NetworkRXDropsDelta = 0;
  uint64_t NetworkTXErrorsDelta = 0;
  uint64_t NetworkTXDropsDelta = 0;
  uint64_t TCPRetransSegmentsDelta = 0;
  std::string TrafficControlStatus;
  std::string TrafficControlSummary;
  bool ProtocolCountersPresent = false;

  bool operator==(const nodeSpeedTestResult&) const = default;
};

// A numeric limit of 0 is not written, so the JSON does not tell an unset limit from a zero one;
// both flags are written even when false.
struct clientSpeedTestLimits {
  bool AccountUnlimited = false;
  int64_t PlanMaxSpeedMbps = 0;
  int64_t PromoExtraSpeedMbps = 0;
  int64_t EffectiveConfiguredMaxSpeedMbps = 0;
  int64_t TrafficLimitGB = 0;
  int64_t TrafficUsedBytes = 0;
  std::string TrafficLimitAction;
  int64_t ThrottleSpeedMbps = 0;
  bool TrafficLimitExceeded = false;
  int64_t ServerDeclaredCapacityMbps = 0;
  std::string PanelSpeedShapingStatus;

  bool operator==(const clientSpeedTestLimits&) const = default;
};

struct clientSpeedTestFinishResponse {
  std::string TestID;
  clientSpeedTestMeasurement Client;
  nodeSpeedTestResult Node;
  clientSpeedTestLimits Limits;
  // Travels beside Node and does not replace it: a response with this text still has a node
  // object, all zeros if nothing was filled in.
  std::string NodeError;
};

// The request file of the hand-off.
struct workerSpeedTestRequest {
  std::string TestID;
  std::string Token;
  std::string NodeDataURL;
  std::string NodeCertificateSHA256;
  std::string NodeAccessToken;
  int64_t ConfiguredMTU = 0;
};

// The result file of the hand-off.
struct workerSpeedTestResult {
  std::string TestID;
  // An absent or null measurement decodes without error and stays at its defaults.
  clientSpeedTestMeasurement Measurement;
};

nlohmann::ordered_json speedTestMeasurementJSON(const clientSpeedTestMeasurement& m);
nlohmann::ordered_json nodeSpeedTestResultJSON(const nodeSpeedTestResult& n);
nlohmann::ordered_json speedTestLimitsJSON(const clientSpeedTestLimits& l);
nlohmann::ordered_json speedTestFinishResponseJSON(const clientSpeedTestFinishResponse& r);
nlohmann::ordered_json workerSpeedTestRequestJSON(const workerSpeedTestRequest& r);
nlohmann::ordered_json workerSpeedTestResultJSON(const workerSpeedTestResult& r);

// Decoding with the account service's rules (absent or null keeps zero,
// unknown keys ignored, a wrong type fails).
base::Error decodeSpeedTestStart(const nlohmann::json& doc, clientSpeedTestStartResponse& out);
base::Error decodeSpeedTestMeasurement(const nlohmann::json& doc, clientSpeedTestMeasurement& out);
base::Error decodeSpeedTestFinish(const nlohmann::json& doc, clientSpeedTestFinishResponse& out);
base::Error decodeWorkerSpeedTestRequest(const nlohmann::json& doc, workerSpeedTestRequest& out);
base::Error decodeWorkerSpeedTestResult(const nlohmann::json& doc, workerSpeedTestResult& out);

// One compact line, as the hand-off files hold it.
std::string compactJSON(const nlohmann::ordered_json& doc);

}  // namespace tessaline
