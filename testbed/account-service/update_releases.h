// The account service's update path: the manifest each update platform
// gets, scripted per test (a sequence of answers, the last one repeating, so
// a release can change between calls), and the release downloads with
// their faults.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testbed {

enum class downloadFault { none, shortBody, longBody, wrongBytes, redirect, slow };

struct releaseDownload {
  std::string bytes;
  downloadFault fault = downloadFault::none;
  // Between chunks of a slow answer.
  std::chrono::milliseconds slowPause{100};
};

// The manifest a client expects for bytes published as version at downloadURL.
nlohmann::json releaseManifest(const std::string& version, const std::string& platform,
                               const std::string& bytes, const std::string& downloadURL,
                               bool updateAvailable = true);

class updateReleases {
 public:
  // The answers of the platform's manifest requests from now on, in order;
  // the last one repeats.
  void publish(const std::string& platform, std::vector<nlohmann::json> answers);
  // The download at path ("/downloads/<name>").
  void serveDownload(const std::string& path, releaseDownload download);
  int downloadRequests(const std::string& path) const;

  using handlerWrap =
      std::function<std::function<void(const httplib::Request&, httplib::Response&)>(
          std::function<void(const httplib::Request&, httplib::Response&)>)>;
  // Adds the update path and the downloads to the server; wrap records each request.
  void route(httplib::Server& server, const std::string& prefix, const handlerWrap& wrap);
  // Ends slow answers at once (the service is stopping).
  void stop();

 private:
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<std::string, std::vector<nlohmann::json>> manifests_;
  std::map<std::string, size_t> served_;
  std::map<std::string, releaseDownload> downloads_;
  std::map<std::string, int> downloadCount_;
};

}  // namespace testbed
