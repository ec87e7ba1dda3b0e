#include "testbed/account-service/speed_test_routes.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/hex.h"

namespace testbed {
namespace {

scriptedAnswer json(int status, const nlohmann::ordered_json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

scriptedAnswer refusal(int status, const std::string& code, const std::string& message) {
  return json(status, {{"error", code}, {"message", message}});
}

std::string newTestID() {
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

}  // namespace

std::vector<extraRoute> speedTestCoordinator::routes() {
  return {{"/speed-test/start", [this](const recordedRequest& r) { return start(r); }},
          {"/speed-test/finish", [this](const recordedRequest& r) { return finish(r); }}};
}

void speedTestCoordinator::setLimits(const tessaline::clientSpeedTestLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

void speedTestCoordinator::refuseStarts(const std::string& message) {
  std::lock_guard lock(mu_);
  refusal_ = message;
}

std::vector<std::string> speedTestCoordinator::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<tessaline::clientSpeedTestMeasurement> speedTestCoordinator::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

scriptedAnswer speedTestCoordinator::start(const recordedRequest& req) {
  auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("server_id") || !doc["server_id"].is_string()) {
    return refusal(400, "bad_request", "некорректный запрос");
  }
  {
    std::lock_guard lock(mu_);
    if (!refusal_.empty()) return refusal(409, "speed_test_unavailable", refusal_);
  }
  std::string id = newTestID();
  std::string token = node_.issue(id);
  {
    std::lock_guard lock(mu_);
    issued_.push_back(id);
  }
  return json(200,
              {{"test_id", id},
               {"node_data_url", node_.baseURL() + "/api/v1/diagnostics/speed-test/data/" + id},
               {"node_certificate_sha256", node_.pin()},
               {"node_access_token", token}});
}

scriptedAnswer speedTestCoordinator::finish(const recordedRequest& req) {
  auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("test_id") || !doc["test_id"].is_string()) {
    return refusal(400, "bad_request", "некорректный запрос");
  }
  std::string id = doc["test_id"];
  tessaline::clientSpeedTestFinishResponse r;
  r.TestID = id;
  if (doc.contains("client") && doc["client"].is_object()) {
    (void)tessaline::decodeSpeedTestMeasurement(doc["client"], r.Client);
  }
  {
    std::lock_guard lock(mu_);
    if (std::find(issued_.begin(), issued_.end(), id) == issued_.end()) {
      return refusal(404, "speed_test_not_found", "тест не найден");
    }
    finished_.push_back(r.Client);
    r.Limits = limits_;
  }
  r.Node = node_.finish(id);
  return json(200, tessaline::speedTestFinishResponseJSON(r));
}

}  // namespace testbed
