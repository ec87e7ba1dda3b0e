#include "testbed/account-service/update_releases.h"

#include <algorithm>
#include <thread>

#include "base/hex.h"
#include "testbed/account-service/stoppable_server.h"

namespace testbed {

nlohmann::json releaseManifest(const std::string& version, const std::string& platform,
                               const std::string& bytes, const std::string& downloadURL,
                               bool updateAvailable) {
  return {{"platform", platform},
          {"latest_version", version},
          {"minimum_supported_version", "0.1.0"},
          {"available", true},
          {"update_available", updateAvailable},
          {"update_required", false},
          {"released_at", "2024-05-01T10:00:00Z"},
          {"size_bytes", static_cast<int64_t>(bytes.size())},
          {"sha256", base::sha256Hex(bytes)},
          {"download_url", downloadURL}};
}

void updateReleases::publish(const std::string& platform, std::vector<nlohmann::json> answers) {
  std::lock_guard lock(mu_);
  manifests_[platform] = std::move(answers);
  served_[platform] = 0;
}

void updateReleases::serveDownload(const std::string& path, releaseDownload download) {
  std::lock_guard lock(mu_);
  downloads_[path] = std::move(download);
}

int updateReleases::downloadRequests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = downloadCount_.find(path);
  return it == downloadCount_.end() ? 0 : it->second;
}

void updateReleases::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

void updateReleases::route(httplib::Server& server, const std::string& prefix,
                           const handlerWrap& wrap) {
  using httplib::Request;
  using httplib::Response;
  server.Get(prefix + "/update", wrap([this](const Request& req, Response& res) {
               std::string platform = req.get_param_value("platform");
               nlohmann::json answer{
                   {"platform", platform}, {"available", false}, {"update_available", false}};
               {
                 std::lock_guard lock(mu_);
                 auto it = manifests_.find(platform);
                 if (it != manifests_.end() && !it->second.empty()) {
                   size_t& n = served_[platform];
                   answer = it->second[std::min(n, it->second.size() - 1)];
                   ++n;
                 }
               }
               res.status = 200;
               res.set_content(answer.is_string() ? answer.get<std::string>() : answer.dump(),
                               "application/json");
             }));

  server.Get("/downloads/(.+)", wrap([this](const Request& req, Response& res) {
               releaseDownload d;
               {
                 std::lock_guard lock(mu_);
                 ++downloadCount_[req.path];
                 auto it = downloads_.find(req.path);
                 if (it == downloads_.end()) {
                   res.status = 404;
                   return;
                 }
                 d = it->second;
               }
               switch (d.fault) {
                 case downloadFault::none:
                   break;
                 case downloadFault::shortBody:
                   d.bytes.pop_back();
                   break;
                 case downloadFault::longBody:
                   d.bytes += "trailing bytes";
                   break;
                 case downloadFault::wrongBytes:
                   d.bytes[d.bytes.size() / 2] ^= 0x5A;
                   break;
                 case downloadFault::redirect:
                   res.status = 302;
                   res.set_header("Location", "https://example.invalid/release.exe");
                   return;
                 case downloadFault::slow: {
                   auto body = std::make_shared<std::string>(d.bytes);
                   res.status = 200;
                   res.set_content_provider(
                       body->size(), "application/octet-stream",
                       [this, body, pause = d.slowPause](size_t offset, size_t length,
                                                         httplib::DataSink& sink) {
                         {
                           std::lock_guard lock(mu_);
                           if (stopping_) return false;
                         }
                         std::this_thread::sleep_for(pause);
                         size_t n = std::min<size_t>(length, 4096);
                         return sink.write(body->data() + offset, n);
                       });
                   return;
                 }
               }
               res.status = 200;
               res.set_content(d.bytes, "application/octet-stream");
             }));
}

}  // namespace testbed
