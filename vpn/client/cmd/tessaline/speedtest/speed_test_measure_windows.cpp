#include "vpn/client/cmd/tessaline/speedtest/speed_test_measure_windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "platform/win/processthreadsapi.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/common/environment.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kProbes = 10;
constexpr int64_t kPayloadSizes[] = {512, 1200, 1300, 1360, 1400, 1472, 4096, 16384, 65536};
constexpr const char* kUserAgent = "Korvestane-Speed-Diagnostics/2";

std::string trimmedBase(std::string_view url) {
  std::string base(base::trimSpace(url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Bodies are counted and dropped as they come, never kept.
base::Error discard(std::string_view) {
  return base::Error();
}

httpTransportRequest getRequest(const base::ContextPtr& ctx, const speedTestPlan& plan,
                                std::string url, size_t maxBody) {
  httpTransportRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.ctx = ctx;
  r.maxBody = maxBody;
  r.bodySink = discard;
  applySpeedTestRequestHeaders(r, plan);
  return r;
}

// Zero bytes for ever; the request's length bounds what is taken.
size_t zeroSpeedTestReader(char* buffer, size_t room) {
  std::memset(buffer, 0, room);
  return room;
}

struct probeOutcome {
  bool counted = false;
  double ms = 0;
};

probeOutcome probeOnce(const base::ContextPtr& ctx, const httpClient& client,
                       const speedTestPlan& plan, int sequence) {
  auto [probeCtx, release] = base::withTimeout(ctx, plan.probeTimeout);
  auto req =
      getRequest(probeCtx, plan, base::sprintf("%s?sequence=%d", plan.pingURL, sequence), 1024);
  const auto sentAt = steady::now();
  auto resp = client.send(req);
  release();
  if (!resp.ok() || resp->status != 204 || resp->readError) return {};
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(resp->headersAt - sentAt);
  return {true, static_cast<double>(micros.count()) / 1000.0};
}

void summarise(speedTestLatency& out, const std::vector<double>& samples) {
  out.minMS = *std::min_element(samples.begin(), samples.end());
  out.maxMS = *std::max_element(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  out.averageMS = sum / static_cast<double>(samples.size());
  double diffs = 0;
  for (size_t i = 1; i < samples.size(); ++i) diffs += std::fabs(samples[i] - samples[i - 1]);
  out.jitterMS = samples.size() > 1 ? diffs / static_cast<double>(samples.size() - 1) : 0;
}

bool payloadPasses(const base::ContextPtr& ctx, const httpClient& client, const speedTestPlan& plan,
                   int64_t size) {
  auto [sizeCtx, release] = base::withTimeout(ctx, plan.payloadTimeout);
  auto req = getRequest(sizeCtx, plan, base::sprintf("%s?bytes=%d", plan.payloadURL, size),
                        static_cast<size_t>(size) + 1);
  auto resp = client.send(req);
  release();
  return resp.ok() && resp->status == 200 && !resp->readError && resp->bodyBytes == size;
}

speedTestTransfer finished(int64_t total, steady::time_point start, base::Error err) {
  speedTestRate r = speedTestMetrics(total, start);
  return {total, r.durationMS, std::move(err), r.mbps};
}

}  // namespace

speedTestPlan speedTestPlanFor(const workerSpeedTestRequest& request) {
  speedTestPlan p;
  std::string base = trimmedBase(request.NodeDataURL);
  p.pingURL = base + "/ping";
  p.payloadURL = base + "/payload";
  p.downloadURL = base + "/download";
  p.uploadURL = base + "/upload";
  p.accessToken = std::string(base::trimSpace(request.NodeAccessToken));
  p.certificateSHA256 = std::string(base::trimSpace(request.NodeCertificateSHA256));
  return p;
}

speedTestPlan speedTestPlanInForce(const workerSpeedTestRequest& request) {
  speedTestPlan p = speedTestPlanFor(request);
  if (!build::kAllowEndpointOverride) return p;
  return shrinkSpeedTestPlan(std::move(p), environmentValue("TESSALINE_SPEED_TEST_PLAN"));
}

speedTestPlan shrinkSpeedTestPlan(speedTestPlan plan, std::string_view text) {
  int64_t phaseMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(plan.phaseDuration).count();
  int64_t* fields[] = {&plan.downloadLimitBytes, &plan.downloadChunkBytes, &plan.uploadLimitBytes,
                       &plan.uploadChunkBytes, &phaseMS};
  std::string_view rest = text;
  for (int64_t* field : fields) {
    size_t comma = rest.find(',');
    std::string_view item = base::trimSpace(rest.substr(0, comma));
    int64_t value = 0;
    bool number = !item.empty() && item.size() <= 12;
    for (char c : item) {
      number = number && c >= '0' && c <= '9';
      if (number) value = value * 10 + (c - '0');
    }
    if (number && value > 0 && value < *field) *field = value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  plan.phaseDuration = std::chrono::milliseconds(phaseMS);
  return plan;
}

void applySpeedTestRequestHeaders(httpTransportRequest& request, const speedTestPlan& plan) {
  request.headers.emplace_back("User-Agent", kUserAgent);
  if (!plan.accessToken.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + plan.accessToken);
  }
}

void warmUpSpeedTestConnection(const base::ContextPtr& ctx, const httpClient& client,
                               const speedTestPlan& plan) {
  if (base::trimSpace(plan.pingURL).empty()) return;
  (void)probeOnce(ctx, client, plan, 0);
}

speedTestLatency runSpeedTestLatency(const base::ContextPtr& ctx, const httpClient& client,
                                     const speedTestPlan& plan) {
  speedTestLatency out;
  if (base::trimSpace(plan.pingURL).empty()) {
    out.err = base::newError("адрес проверки задержки не задан");
    out.lossPercent = 100;
    return out;
  }
  std::vector<double> samples;
  for (int i = 1; i <= kProbes; ++i) {
    probeOutcome p = probeOnce(ctx, client, plan, i);
    if (p.counted) samples.push_back(p.ms);
    if (i == kProbes) break;
    if (ctx->waitFor(plan.probePause)) {
      speedTestLatency ended;
      ended.samples = static_cast<int64_t>(samples.size());
      ended.err = ctx->err();
      ended.lossPercent = static_cast<double>(kProbes - ended.samples) * 10;
      return ended;
    }
  }
  out.samples = static_cast<int64_t>(samples.size());
  out.lossPercent = static_cast<double>(kProbes - out.samples) * 100 / kProbes;
  if (samples.empty()) {
    out.err = base::newError("нода не ответила ни на один диагностический запрос");
    out.lossPercent = 100;
    return out;
  }
  summarise(out, samples);
  return out;
}

speedTestPayload runSpeedTestPayloadProbe(const base::ContextPtr& ctx, const httpClient& client,
                                          const speedTestPlan& plan) {
  if (base::trimSpace(plan.payloadURL).empty()) return {0, "unavailable"};
  int64_t passed = 0;
  for (int64_t size : kPayloadSizes) {
    if (!payloadPasses(ctx, client, plan, size)) return {passed, "possible_mtu_or_path_filtering"};
    passed = size;
  }
  return {passed, "ok"};
}

speedTestTransfer runSpeedTestDownload(const base::ContextPtr& ctx, const httpClient& client,
                                       const speedTestPlan& plan) {
  const auto start = steady::now();
  int64_t total = 0;
  while (total < plan.downloadLimitBytes) {
    int64_t n = std::min(plan.downloadLimitBytes - total, plan.downloadChunkBytes);
    auto req = getRequest(ctx, plan, base::sprintf("%s?bytes=%d", plan.downloadURL, n),
                          static_cast<size_t>(n));
    auto resp = client.send(req);
    if (!resp.ok()) return finished(total, start, resp.error());
    if (resp->status != 200) return finished(total, start, base::errorf("HTTP %d", resp->status));
    total += resp->bodyBytes;
    if (resp->readError) return finished(total, start, resp->readError);
    if (resp->bodyBytes != n) {
      return finished(total, start, base::errorf("получено %d из %d байт", resp->bodyBytes, n));
    }
    if (steady::now() - start >= plan.phaseDuration) break;
  }
  return finished(total, start, base::Error());
}

speedTestTransfer runSpeedTestUpload(const base::ContextPtr& ctx, const httpClient& client,
                                     const speedTestPlan& plan) {
  const auto start = steady::now();
  int64_t total = 0;
  while (total < plan.uploadLimitBytes) {
    int64_t n = std::min(plan.uploadLimitBytes - total, plan.uploadChunkBytes);
    httpTransportRequest req;
    req.method = "POST";
    req.url = base::sprintf("%s?bytes=%d", plan.uploadURL, n);
    req.ctx = ctx;
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    applySpeedTestRequestHeaders(req, plan);
    req.uploadSource = zeroSpeedTestReader;
    req.uploadLength = n;
    req.bodySink = discard;
    req.maxBody = SIZE_MAX;
    auto resp = client.send(req);
    if (!resp.ok()) return finished(total, start, resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return finished(total, start, base::errorf("HTTP %d", resp->status));
    }
    if (resp->readError) return finished(total, start, resp->readError);
    total += n;
    if (steady::now() - start >= plan.phaseDuration) break;
  }
  return finished(total, start, base::Error());
}

int64_t elapsedMilliseconds(steady::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
  return std::max<int64_t>(ms, 1);
}

double rateMbps(int64_t bytes, int64_t milliseconds) {
  if (bytes < 1 || milliseconds <= 0) return 0;
  return static_cast<double>(bytes) * 8 / (static_cast<double>(milliseconds) / 1000) / 1000000;
}

speedTestRate speedTestMetrics(int64_t bytes, steady::time_point start) {
  int64_t ms = elapsedMilliseconds(start);
  return {ms, rateMbps(bytes, ms)};
}

clientSpeedTestMeasurement runWorkerSpeedTestHTTPWith(const base::ContextPtr& ctx,
                                                      const base::Result<speedTestClient>& built,
                                                      const speedTestPlan& plan) {
  clientSpeedTestMeasurement m;
  if (!built.ok()) {
    m.Error = built.error().message();
    return m;
  }
  const httpClient& client = built->client;
  warmUpSpeedTestConnection(ctx, client, plan);
  speedTestLatency lat = runSpeedTestLatency(ctx, client, plan);
  m.LatencySamples = lat.samples;
  m.LatencyMinMS = lat.minMS;
  m.LatencyAverageMS = lat.averageMS;
  m.LatencyMaxMS = lat.maxMS;
  m.JitterMS = lat.jitterMS;
  m.PacketLossPercent = lat.lossPercent;
  if (lat.err) {
    m.Error = "latency: " + lat.err.message();
    built->closeIdle();
    return m;
  }
  speedTestPayload payload = runSpeedTestPayloadProbe(ctx, client, plan);
  m.PayloadProbeMaxBytes = payload.maxBytes;
  m.PayloadProbeStatus = payload.status;

  auto [downCtx, releaseDown] = base::withTimeout(ctx, plan.phaseTimeout);
  speedTestTransfer down = runSpeedTestDownload(downCtx, client, plan);
  releaseDown();
  m.DownloadBytes = down.bytes;
  m.DownloadDurationMS = down.durationMS;
  m.DownloadMbps = down.mbps;
  if (down.err) {
    m.Error = "download: " + down.err.message();
    built->closeIdle();
    return m;
  }
  auto [upCtx, releaseUp] = base::withTimeout(ctx, plan.phaseTimeout);
  speedTestTransfer up = runSpeedTestUpload(upCtx, client, plan);
  releaseUp();
  m.UploadBytes = up.bytes;
  m.UploadDurationMS = up.durationMS;
  m.UploadMbps = up.mbps;
  if (up.err) m.Error = "upload: " + up.err.message();
  built->closeIdle();
  return m;
}

clientSpeedTestMeasurement runWorkerSpeedTestHTTP(const base::ContextPtr& ctx,
                                                  const speedTestTunnelPath& path,
                                                  const speedTestPlan& plan) {
  return runWorkerSpeedTestHTTPWith(ctx, speedTestHTTPClient(path, plan.certificateSHA256), plan);
}

processCPUReading currentProcessCPUTime() {
  win::FILETIME created{}, exited{}, kernel{}, user{};
  if (!win::GetProcessTimes(win::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return {};
  }
  auto ticks = [](const win::FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // FILETIME counts 100 ns intervals.
  return {std::chrono::nanoseconds(static_cast<int64_t>((ticks(kernel) + ticks(user)) * 100)),
          true};
}

}  // namespace tessaline
