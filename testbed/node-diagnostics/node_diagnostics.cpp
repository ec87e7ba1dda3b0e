#include "testbed/node-diagnostics/node_diagnostics.h"

#include <openssl/rand.h>

#include <algorithm>
#include <regex>

#include "base/format.h"
#include "base/hex.h"
#include "testbed/account-service/stoppable_server.h"
#include "testbed/topology/topology.h"

namespace testbed {
namespace {

using steady = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;

constexpr const char* kPathPattern =
    R"(/api/v1/diagnostics/speed-test/data/([0-9a-f]{24})/(ping|payload|download|upload))";
constexpr auto kWindow = std::chrono::milliseconds(250);

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return base::hexEncode(raw);
}

int64_t queryBytes(const Request& req) {
  if (!req.has_param("bytes")) return -1;
  try {
    int64_t n = std::stoll(req.get_param_value("bytes"));
    return n >= 0 ? n : -1;
  } catch (...) {
    return -1;
  }
}

double peakMbps(const std::map<int64_t, int64_t>& windows) {
  int64_t peak = 0;
  for (const auto& [at, bytes] : windows) peak = std::max(peak, bytes);
  return static_cast<double>(peak) * 8 / 0.25 / 1e6;
}

}  // namespace

base::Result<std::unique_ptr<nodeDiagnostics>> nodeDiagnostics::start(const options& opts) {
  std::unique_ptr<nodeDiagnostics> svc(new nodeDiagnostics());
  if (opts.certificates) {
    svc->certs_ = opts.certificates;
  } else {
    auto certs = makeTestCertificates("Tessaline testbed node", {"localhost"}, {opts.host});
    if (!certs.ok()) return base::wrap("making node certificates", certs.error());
    svc->certs_ = *certs;
  }
  svc->server_ =
      std::make_unique<stoppableSSLServer>(svc->certs_->leafCert.get(), svc->certs_->leafKey.get());
  if (!svc->server_->is_valid()) return base::newError("node TLS server set-up failed");
  svc->server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  svc->server_->set_keep_alive_timeout(5);
  // A test's requests share their connections, as with a real node; the
  // library's default of five a connection would make every fifth one dial.
  svc->server_->set_keep_alive_max_count(100000);
  svc->server_->set_payload_max_length(64 * 1024 * 1024);
  svc->route();
  svc->host_ = opts.host;
  base::Error bound;
  if (opts.netns.empty()) {
    bound = svc->bind(opts);
  } else {
    // The listening socket belongs to the namespace it was made in; the
    // accept loop may then run on any thread.
    std::thread([&] {
      auto scope = tessaline::testbed::NamespaceScope::enter(opts.netns);
      bound = scope.ok() ? svc->bind(opts) : scope.error();
    }).join();
  }
  if (bound) return bound;
  svc->thread_ = std::thread([s = svc.get()] { s->server_->listen_after_bind(); });
  return svc;
}

base::Error nodeDiagnostics::bind(const options& opts) {
  if (opts.port == 0) {
    port_ = server_->bind_to_any_port(opts.host);
    if (port_ <= 0) return base::errorf("binding %s failed", opts.host);
    return base::Error();
  }
  if (!server_->bind_to_port(opts.host, opts.port)) {
    return base::errorf("binding %s port %d failed", opts.host, opts.port);
  }
  port_ = opts.port;
  return base::Error();
}

nodeDiagnostics::~nodeDiagnostics() {
  stop();
}

void nodeDiagnostics::stop() {
  if (server_) {
    server_->shutdown();
    server_->stop();
  }
  if (thread_.joinable()) thread_.join();
}

std::string nodeDiagnostics::baseURL() const {
  bool v6 = host_.find(':') != std::string::npos;
  return base::sprintf("https://%s:%d", v6 ? "[" + host_ + "]" : host_, port_);
}

std::string nodeDiagnostics::pin() const {
  std::lock_guard lock(mu_);
  if (faults_.wrongCertificate) return base::sha256Hex("not the node's certificate");
  return certs_->leafPin();
}

std::string nodeDiagnostics::issue(const std::string& testID) {
  std::lock_guard lock(mu_);
  test& t = tests_[testID];
  t.token = randomHex(32);
  t.spent = false;
  t.issuedAt = steady::now();
  return t.token;
}

nodeDiagnosticsRecord nodeDiagnostics::record(const std::string& testID) const {
  std::lock_guard lock(mu_);
  auto it = tests_.find(testID);
  return it == tests_.end() ? nodeDiagnosticsRecord{} : it->second.rec;
}

void nodeDiagnostics::setFaults(const nodeDiagnosticsFaults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

void nodeDiagnostics::setRates(int64_t downloadBitsPerSecond, int64_t uploadBitsPerSecond) {
  down_.setRate(downloadBitsPerSecond);
  up_.setRate(uploadBitsPerSecond);
}

tessaline::nodeSpeedTestResult nodeDiagnostics::finish(const std::string& testID) {
  std::lock_guard lock(mu_);
  tessaline::nodeSpeedTestResult r;
  auto it = tests_.find(testID);
  if (it == tests_.end()) return r;
  test& t = it->second;
  t.spent = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t.issuedAt);
  r.DurationMS = std::max<int64_t>(ms.count(), 1);
  r.Samples = r.DurationMS / kWindow.count() + 1;
  r.ClientDownloadBytes = t.rec.downloadBytes;
  r.ClientUploadBytes = t.rec.uploadBytes;
  r.PeakClientDownloadMbps = peakMbps(t.downWindows);
  r.PeakClientUploadMbps = peakMbps(t.upWindows);
  double seconds = static_cast<double>(r.DurationMS) / 1000;
  r.AverageNetworkRXMbps = static_cast<double>(t.rec.uploadBytes) * 8 / seconds / 1e6;
  r.AverageNetworkTXMbps = static_cast<double>(t.rec.downloadBytes) * 8 / seconds / 1e6;
  int64_t down = down_.rate(), up = up_.rate();
  if (down > 0 || up > 0) {
    r.TrafficControlStatus = "shaping_detected";
    r.TrafficControlSummary = base::sprintf("pacer download=%d bit/s upload=%d bit/s", down, up);
  } else {
    r.TrafficControlStatus = "not_detected";
  }
  return r;
}

void nodeDiagnostics::countBytes(const std::string& testID, bool down, int64_t n) {
  std::lock_guard lock(mu_);
  test& t = tests_[testID];
  const auto now = steady::now();
  int64_t window = (now - t.issuedAt) / kWindow;
  auto span = [now](int64_t counted, steady::time_point& first) {
    if (counted == 0) first = now;
    return now - first;
  };
  if (down) {
    t.rec.downloadSpan = span(t.rec.downloadBytes, t.firstDown);
    t.rec.downloadBytes += n;
    t.downWindows[window] += n;
  } else {
    t.rec.uploadSpan = span(t.rec.uploadBytes, t.firstUp);
    t.rec.uploadBytes += n;
    t.upWindows[window] += n;
  }
}

void nodeDiagnostics::route() {
  auto& s = *server_;
  // Checks the token and notes the caller; false when refused (answered).
  auto admit = [this](const Request& req, Response& res, const std::string& id,
                      const std::string& what) {
    std::lock_guard lock(mu_);
    auto it = tests_.find(id);
    const std::string want = it == tests_.end() ? std::string() : "Bearer " + it->second.token;
    const bool ok = it != tests_.end() && !it->second.spent && !faults_.refuseToken &&
                    req.get_header_value("Authorization") == want;
    test& t = tests_[id];
    t.rec.sources.insert(req.remote_addr);
    if (!ok) {
      t.rec.refused++;
      res.status = 401;
      return false;
    }
    if (what == "ping") t.rec.pings++;
    if (what == "payload") t.rec.payloadRequests++;
    if (what == "download") t.rec.downloadRequests++;
    if (what == "upload") t.rec.uploadRequests++;
    return true;
  };

  s.Get(kPathPattern, [this, admit](const Request& req, Response& res) {
    const std::string id = req.matches[1], what = req.matches[2];
    if (!admit(req, res, id, what)) return;
    nodeDiagnosticsFaults f;
    {
      std::lock_guard lock(mu_);
      f = faults_;
    }
    if (what == "ping") {
      int64_t seq =
          req.has_param("sequence") ? std::atoll(req.get_param_value("sequence").c_str()) : 0;
      if (f.pingDelay.count() > 0) std::this_thread::sleep_for(f.pingDelay);
      if (f.holdEveryNthPing > 0 && seq > 0 && seq % f.holdEveryNthPing == 0) {
        std::this_thread::sleep_for(f.holdFor);
      }
      res.status = f.pingStatus;
      return;
    }
    int64_t n = queryBytes(req);
    if (n < 0 || what == "upload") {
      res.status = 400;
      return;
    }
    if (what == "payload" && f.truncatePayloadAbove > 0) n = std::min(n, f.truncatePayloadAbove);
    if (what == "download" && f.truncateDownloadAt > 0) n = std::min(n, f.truncateDownloadAt);
    const bool down = what == "download";
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(n), "application/octet-stream",
        [this, id, down](size_t offset, size_t length, httplib::DataSink& sink) {
          static const std::string zeros(kPacedPiece, '\0');
          size_t len = std::min(length, kPacedPiece);
          if (down) down_.take(len);
          if (!sink.write(zeros.data(), len)) return false;
          if (down) countBytes(id, true, static_cast<int64_t>(len));
          (void)offset;
          return true;
        });
  });

  s.Post(kPathPattern,
         [this, admit](const Request& req, Response& res, const httplib::ContentReader& reader) {
           const std::string id = req.matches[1], what = req.matches[2];
           if (!admit(req, res, id, what)) return;
           if (what != "upload") {
             res.status = 405;
             return;
           }
           int64_t got = 0;
           reader([&](const char*, size_t len) {
             up_.take(len);
             countBytes(id, false, static_cast<int64_t>(len));
             got += static_cast<int64_t>(len);
             return true;
           });
           int status = 0;
           {
             std::lock_guard lock(mu_);
             status = faults_.uploadStatus;
           }
           res.status = status ? status : 200;
           res.set_content(std::to_string(got), "text/plain");
         });
}

}  // namespace testbed
