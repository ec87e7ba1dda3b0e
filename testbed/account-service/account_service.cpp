/*
 * Runs a scriptable HTTPS account service on loopback, so that tests can drive a client through
 * login, sessions, mail, promo codes and account changes. start() prepares certificates, routes
 * and port, then listens on a thread that stop() joins. Requests to the endpoints pass through one
 * wrapper that records them, applies delays and holds, and serves a queued answer in place of the
 * real handler. Test calls and handlers share their state under mu_, and changed_ wakes the
 * waiting ones when that state changes. Helpers such as authorise, issueToken and loginBody take
 * no lock and rely on the caller's.
 */
#include "testbed/account-service/account_service.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include "base/format.h"
#include "base/hex.h"
#include "testbed/account-service/stoppable_server.h"
#include "testbed/account-service/support_desk.h"
#include "vpn/client/cmd/tessaline/account/login.h"

namespace testbed {

namespace {

constexpr const char* kErrorCodeHeader = "X-Korvestane-Error-Code";
constexpr const char* kPrefix = "/api/v1/client";

// Two hex digits stand for each byte, so 24 bytes give a 48-character token.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return base::hexEncode(std::span<const uint8_t>(raw));
}

std::string digest(const std::string& secret) {
  return base::sha256Hex(secret);
}

// An empty code leaves the error header out, which is how successful answers are built.
scriptedAnswer jsonAnswer(int status, const nlohmann::ordered_json& body,
                          const std::string& code = {}) {
  scriptedAnswer a;
  a.status = status;
  a.body = body.dump();
  a.headers.emplace_back("Content-Type", "application/json");
  if (!code.empty()) a.headers.emplace_back(kErrorCodeHeader, code);
  return a;
}

// The code goes into both the body and the error header, so a client may read either.
scriptedAnswer errorAnswer(int status, const std::string& code, const std::string& message) {
  return jsonAnswer(status, {{"error", code}, {"message", message}}, code);
}

// Content-Type is held back from the plain headers because set_content sets it with the body;
// adding it twice would duplicate it. An answer without one goes out as plain text, and an empty
// body gets no type at all.
void serve(httplib::Response& res, const scriptedAnswer& a) {
  res.status = a.status;
  std::string type = "text/plain; charset=utf-8";
  for (const auto& [k, v] : a.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0) {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (!a.body.empty()) res.set_content(a.body, type);
}

// Text that does not parse and valid JSON that is not an object, such as [1], both give nullopt,
// so handlers need a single check.
std::optional<nlohmann::json> bodyJSON(const httplib::Request& req) {
  try {
    auto doc = nlohmann::json::parse(req.body);
    if (doc.is_object()) return doc;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

std::string textOf(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Each failure returns before the thread starts; the half-built service is then destroyed through
// stop(), which copes with a missing server or thread.
base::Result<std::unique_ptr<accountService>> accountService::start(const options& opts) {
  // The comparison is on the exact text, so even "localhost" is refused.
  if (opts.host != "127.0.0.1" && opts.host != "::1") {
    return base::newError("the testbed account service listens on loopback only");
  }
  std::unique_ptr<accountService> svc(new accountService());
  // No lock is needed here, as no other thread knows the service yet.
  for (const auto& quote : standardPromoCodes()) svc->promoCodes_[quote.Code] = quote;
  std::vector<std::string> names{"localhost"};
  names.insert(names.end(), opts.dnsNames.begin(), opts.dnsNames.end());
  // Certificates passed in are used as they are; dnsNames matters only when a set is made here.
  if (opts.certificates) {
    svc->certs_ = opts.certificates;
  } else {
    auto certs =
        makeTestCertificates("Tessaline testbed account service", names, {"127.0.0.1", "::1"});
    if (!certs.ok()) return base::wrap("making test certificates", certs.error());
    svc->certs_ = *certs;
  }
  if (!opts.caFile.empty()) {
    if (base::Error err = svc->certs_->writeCAFile(opts.caFile)) return err;
    svc->caFile_ = opts.caFile;
  }
  svc->server_ =
      std::make_unique<stoppableSSLServer>(svc->certs_->leafCert.get(), svc->certs_->leafKey.get());
  if (!svc->server_->is_valid()) return base::newError("TLS server set-up failed");
  // Watches, delays and held answers block a worker for their whole length, so the pool must be
  // larger than the number of requests a test keeps waiting. With all 48 busy, further connections
  // queue.
  svc->server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  // An open but idle connection also occupies a worker; two seconds limits how long.
  svc->server_->set_keep_alive_timeout(2);
  // A limit of one request per connection makes the server close it after each answer.
  if (!opts.keepAlive) svc->server_->set_keep_alive_max_count(1);
  // route() loops over extraRoutes_, so they must be in place before it runs.
  svc->extraRoutes_ = opts.routes;
  svc->route();
  svc->host_ = opts.host;
  // Port 0 lets the system choose a free port, which gateway() then reports.
  if (opts.port == 0) {
    svc->port_ = svc->server_->bind_to_any_port(opts.host);
    if (svc->port_ <= 0) return base::errorf("binding %s failed", opts.host);
  } else {
    if (!svc->server_->bind_to_port(opts.host, opts.port)) {
      return base::errorf("binding %s port %d failed", opts.host, opts.port);
    }
    svc->port_ = opts.port;
  }
  // The thread borrows a raw pointer. It stays valid because the object lives on the heap, whoever
  // owns the unique_ptr, and stop() joins the thread before the members go.
  svc->thread_ = std::thread([s = svc.get()] { s->server_->listen_after_bind(); });
  // The socket listens from the bind on, so clients may connect at once.
  return svc;
}

accountService::~accountService() {
  stop();
}

// The order matters: stopping_ is set under the lock so that no waiter misses it, the notification
// frees delayed, held and watching handlers, and only then is the server shut down and its thread
// joined. Without the wake-up, a held answer would keep the join waiting. A second call finds the
// thread no longer joinable and skips the join.
void accountService::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  updates_.stop();
  if (server_) server_->shutdown();
  if (thread_.joinable()) thread_.join();
}

// An IPv6 address needs brackets before the port: "::1" and 8443 give "[::1]:8443".
std::string accountService::gateway() const {
  return (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(port_);
}

// Adding a name again replaces its fixture and password but leaves its tokens, sessions and any
// reactivation answer.
void accountService::addAccount(const accountFixture& a) {
  std::lock_guard lock(mu_);
  account& acc = accounts_[a.name];
  acc.fixture = a;
  acc.passwordDigest = digest(a.password);
  // clear() alone would only set the length to zero, so the characters are overwritten first.
  // Logins are checked against the digest.
  acc.fixture.password.assign(acc.fixture.password.size(), '\0');
  acc.fixture.password.clear();
}

// A client that refreshes with this same revision is told that nothing changed; see loginBody.
void accountService::setConfigRevision(const std::string& revision) {
  std::lock_guard lock(mu_);
  configRevision_ = revision;
}

// The stored owner starts with a control character so that it does not match an ordinary account
// name; a login with this key then gets 409.
void accountService::bindDeviceKeyElsewhere(const std::string& publicKey) {
  std::lock_guard lock(mu_);
  keyOwner_[publicKey] = "\x01other-account";
}

// Login serves this answer once the password is right, before it looks at the device data, and so
// binds no device and issues no token.
void accountService::demandReactivation(const std::string& name, scriptedAnswer answer) {
  std::lock_guard lock(mu_);
  accounts_[name].reactivation = std::move(answer);
}

// Open watches run authorise again when woken, so the one on this token ends at once with 403.
void accountService::revokeSession(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    sessions_[token].revoked = true;
  }
  changed_.notify_all();
}

// Like revokeSession, but the client sees 401. If a session is both revoked and expired, authorise
// reports the revocation.
void accountService::expireSession(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    sessions_[token].expired = true;
  }
  changed_.notify_all();
}

// Tokens come in order of issue and include those since revoked or expired.
std::vector<std::string> accountService::tokensOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(name);
  return it == tokens_.end() ? std::vector<std::string>{} : it->second;
}

// The path is the full one, prefix included and query left out. Answers are used up in order: with
// times = 2, the first two matching requests get the script and the third reaches the real
// handler.
void accountService::script(const std::string& method, const std::string& path,
                            scriptedAnswer answer, int times) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[method + " " + path];
  for (int i = 0; i < times; ++i) queue.push_back(answer);
}

// Applies to the path under whatever method, and to scripted answers as well.
void accountService::setDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

// Affects watches that start later; one already waiting keeps its deadline.
void accountService::setWatchHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  watchHold_ = hold;
}

// A counter instead of a flag: watches compare it with the value they started with, so those now
// open end and later ones wait as usual, with nothing to reset.
void accountService::releaseWatches() {
  {
    std::lock_guard lock(mu_);
    ++watchEpoch_;
  }
  changed_.notify_all();
}

// Returns false if fewer than n watches are open when the limit runs out.
bool accountService::waitForWatches(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pendingWatches_ >= n; });
}

// A single step repeats for every poll, so the state stays until it is set again.
void accountService::setMailState(const std::string& id, const std::string& state,
                                  const std::string& message) {
  std::lock_guard lock(mu_);
  mail_[id] = mailDelivery{{mailStep{state, message}}, 0};
}

// With an empty etag the catalogue is sent without an ETag header and 304 is never given.
void accountService::setCatalogue(nlohmann::json presets, const std::string& revision,
                                  const std::string& etag) {
  std::lock_guard lock(mu_);
  catalogue_ = std::move(presets);
  catalogueRevision_ = revision;
  catalogueETag_ = etag;
}

void accountService::updateAccount(const std::string& name,
                                   const std::function<void(accountFixture&)>& edit) {
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(name);
    if (it == accounts_.end()) return;
    // The password is taken out during the edit and put back after, so the callback cannot change
    // it. The login digest is not touched either.
    std::string password = std::move(it->second.fixture.password);
    edit(it->second.fixture);
    it->second.fixture.password = std::move(password);
  }
  changed_.notify_all();
}

size_t accountService::pendingWatches() const {
  std::lock_guard lock(mu_);
  return pendingWatches_;
}

// Counts from the start of the log, not from this call: to wait for one more request, pass the
// number already seen plus one. Requests count on arrival, even while their answer is delayed or
// held.
bool accountService::waitForRequests(const std::string& method, const std::string& path, size_t n,
                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const recordedRequest& r : requests_) {
      if (r.method == method && r.path == path) seen++;
    }
    return seen >= n;
  });
}

std::vector<recordedRequest> accountService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Searches from the newest entry back, whatever the method.
std::optional<recordedRequest> accountService::lastRequest(const std::string& path) const {
  std::lock_guard lock(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

// The caller must hold mu_. Earlier tokens of the account stay valid; a caller that replaces one
// has to expire it itself.
std::string accountService::issueToken(const std::string& name, const std::string& publicKey,
                                       const std::string& deviceID) {
  std::string token = randomHex(24);
  sessions_[token] = session{name, publicKey, deviceID, false, false};
  tokens_[name].push_back(token);
  return token;
}

// The caller must hold mu_. An empty result means the session is accepted, and only then is out
// written; otherwise the result is the refusal to serve.
std::optional<scriptedAnswer> accountService::authorise(const std::string& authorization,
                                                        session* out) {
  constexpr std::string_view bearer = "Bearer ";
  std::string token = authorization.starts_with(bearer) ? authorization.substr(bearer.size()) : "";
  auto it = sessions_.find(token);
  // Revoking or expiring a token that was never issued leaves an entry without an account, which
  // counts here as not found.
  if (token.empty() || it == sessions_.end() || it->second.account.empty()) {
    return errorAnswer(401, "account_session_invalid", "сессия не найдена");
  }
  if (it->second.revoked) {
    return errorAnswer(403, "account_session_revoked", "устройство удалено из аккаунта");
  }
  if (it->second.expired) {
    return errorAnswer(401, "account_session_expired", "срок сессии истёк");
  }
  if (out) *out = it->second;
  return std::nullopt;
}

// The caller must hold mu_.
nlohmann::ordered_json accountService::loginBody(const account& a, const std::string& token,
                                                 const std::string& clientRevision,
                                                 bool refresh) const {
  tessaline::loginResponse r;
  r.Name = a.fixture.name;
  r.Tariff = a.fixture.tariff;
  r.SubscriptionExpiresAt = a.fixture.subscriptionExpiresAt;
  r.SubscriptionUnlimited = a.fixture.subscriptionUnlimited;
  r.APIVersion = "1";
  r.ConfigSchemaVersion = 1;
  r.MinimumClientVersion = "0.1.0";
  r.AccountToken = token;
  r.ConfigRevision = configRevision_;
  r.AccessStatus = a.fixture.accessStatus;
  r.VPNAccess = a.fixture.vpnAccess;
  // The server list is left out only on a refresh whose revision equals the current one. With "r7"
  // on both sides the client is told to keep what it has; with "r6", an empty revision or a fresh
  // login it gets the full list.
  if (refresh && !clientRevision.empty() && clientRevision == configRevision_) {
    r.ConfigUnchanged = true;
  } else {
    r.Servers = a.fixture.servers;
    r.AutomaticServerOrder = a.fixture.automaticServerOrder;
  }
  return tessaline::loginResponseToJson(r);
}

// Runs once from start(), before the server listens, so the routes are complete when the first
// request arrives.
void accountService::route() {
  using httplib::Request;
  using httplib::Response;
  auto& s = *server_;

  // Requests of paths no endpoint serves are recorded too.
  s.set_error_handler([this](const Request& req, Response& res) {
    // The wrapped endpoints have already recorded their requests, and their own 404 answers carry
    // a body. The empty body marks a path that matched nothing, which keeps such requests from
    // being logged twice.
    if (res.status != 404 || !res.body.empty()) return;
    std::lock_guard lock(mu_);
    requests_.push_back(recordedRequest{req.method, req.path, req.target, {}, req.body});
  });
  // Every endpoint first records the request, then serves a scripted answer
  // when one is queued, after the path's delay.
  auto handle = [this](std::function<void(const Request&, Response&)> fn) {
    // The endpoint function is captured by value because the returned handler outlives this call.
    return [this, fn](const Request& req, Response& res) {
      std::optional<scriptedAnswer> canned;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mu_);
        recordedRequest rec{req.method, req.path, req.target, {}, req.body};
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        requests_.push_back(std::move(rec));
        // Notifying before the waits below lets waitForRequests see a request whose answer is
        // still being held back.
        changed_.notify_all();
        // The scripted answer is taken under the same lock as the log entry, so two parallel
        // requests cannot take the same one.
        if (auto it = scripts_.find(req.method + " " + req.path);
            it != scripts_.end() && !it->second.empty()) {
          canned = it->second.front();
          it->second.erase(it->second.begin());
        }
        if (auto it = delays_.find(req.path); it != delays_.end()) delay = it->second;
      }
      if (delay.count() > 0) {
        std::unique_lock lock(mu_);
        // Waiting on changed_ instead of sleeping lets stop() cut the delay short; other
        // notifications just check stopping_ again and go on waiting.
        changed_.wait_for(lock, delay, [&] { return stopping_; });
      }
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stopping_ || !held_[req.path]; });
      }
      // A scripted answer replaces the endpoint entirely: no session is checked and no account
      // state changes.
      if (canned) return serve(res, *canned);
      fn(req, res);
    };
  };

  s.Post(
      std::string(kPrefix) + "/login", handle([this](const Request& req, Response& res) {
        auto doc = bodyJSON(req);
        if (!doc) return serve(res, errorAnswer(400, "bad_request", "некорректный запрос"));
        std::string name = textOf(*doc, "name");
        std::string password = textOf(*doc, "password");
        std::string key = textOf(*doc, "device_public_key");
        std::string installation = textOf(*doc, "installation_id");
        std::lock_guard lock(mu_);
        auto it = accounts_.find(name);
        // An unknown name and a wrong password get the same answer.
        if (it == accounts_.end() || it->second.passwordDigest != digest(password)) {
          return serve(res, errorAnswer(401, "invalid_credentials", "неверный логин или пароль"));
        }
        account& acc = it->second;
        if (acc.reactivation) return serve(res, *acc.reactivation);
        if (key.empty() || installation.empty()) {
          return serve(res, errorAnswer(400, "device_identity_required", "нет данных устройства"));
        }
        // The same account may log in again with its key; a key recorded for another owner is
        // refused before a device or token is made.
        if (auto owner = keyOwner_.find(key); owner != keyOwner_.end() && owner->second != name) {
          return serve(res, errorAnswer(409, "device_key_conflict",
                                        "ключ этого устройства уже привязан к другому аккаунту"));
        }
        keyOwner_[key] = name;
        std::string deviceID = bindLoginDevice(name, *doc);
        std::string token = issueToken(name, key, deviceID);
        serve(res, jsonAnswer(200, loginBody(acc, token, "", false)));
      }));

  s.Post(std::string(kPrefix) + "/session", handle([this](const Request& req, Response& res) {
           std::lock_guard lock(mu_);
           session sess;
           if (auto denied = authorise(req.get_header_value("Authorization"), &sess)) {
             return serve(res, *denied);
           }
           auto doc = bodyJSON(req);
           // A body that cannot be read is not an error here; it counts as no revision and brings
           // the full list.
           std::string revision = doc ? textOf(*doc, "config_revision") : "";
           // authorise has accepted the header, so it starts with "Bearer " and the token begins
           // at index 7.
           std::string token = req.get_header_value("Authorization").substr(7);
           serve(res, jsonAnswer(200, loginBody(accounts_[sess.account], token, revision, true)));
         }));

  // A long poll: 204 when the hold runs out, on releaseWatches or on stop, and the refusal itself
  // as soon as the session is revoked or expired.
  s.Get(std::string(kPrefix) + "/session/watch", handle([this](const Request& req, Response& res) {
          std::string auth = req.get_header_value("Authorization");
          std::unique_lock lock(mu_);
          if (auto denied = authorise(auth, nullptr)) return serve(res, *denied);
          // Read under the same lock that the wait gives up, so a release cannot slip in between
          // unnoticed.
          uint64_t epoch = watchEpoch_;
          ++pendingWatches_;
          changed_.notify_all();
          std::optional<scriptedAnswer> denied;
          // The wait frees mu_ while it sleeps and holds it again for the predicate, as authorise
          // needs.
          changed_.wait_for(lock, watchHold_, [&] {
            if (stopping_ || watchEpoch_ != epoch) return true;
            denied = authorise(auth, nullptr);
            return denied.has_value();
          });
          --pendingWatches_;
          changed_.notify_all();
          if (denied) return serve(res, *denied);
          res.status = 204;
        }));

  s.Post(std::string(kPrefix) + "/session/check", handle([this](const Request& req, Response& res) {
           std::lock_guard lock(mu_);
           if (auto denied = authorise(req.get_header_value("Authorization"), nullptr)) {
             return serve(res, *denied);
           }
           res.status = 204;
         }));

  s.Post(std::string(kPrefix) + "/register", handle([this](const Request& req, Response& res) {
           auto doc = bodyJSON(req);
           // Refusals here are bare text without a Content-Type, so serve() sends them as
           // text/plain, unlike the JSON errors elsewhere.
           scriptedAnswer refusal;
           refusal.status = 400;
           if (!doc) {
             refusal.body = "некорректный запрос";
             return serve(res, refusal);
           }
           std::string name = textOf(*doc, "name"), email = textOf(*doc, "email"),
                       password = textOf(*doc, "password");
           if (name.empty() || email.find('@') == std::string::npos || password.size() < 8) {
             refusal.body = "укажите логин, почту и пароль не короче 8 символов";
             return serve(res, refusal);
           }
           std::lock_guard lock(mu_);
           if (accounts_.count(name)) {
             refusal.status = 409;
             refusal.body = "логин уже занят";
             return serve(res, refusal);
           }
           // Registration creates no device and no token; the client has to log in afterwards.
           account& acc = accounts_[name];
           acc.fixture.name = name;
           acc.fixture.email = email;
           acc.passwordDigest = digest(password);
           nlohmann::ordered_json answer{{"message", registration_.message}};
           if (registration_.withDeliveryID) {
             std::string id = "mail-" + std::to_string(nextID_++);
             // The delivery gets its own copy of the steps, so a later setRegistrationScript
             // leaves mail already under way alone.
             mail_[id] = mailDelivery{registration_.mail, 0};
             deliveries_.push_back(id);
             answer["delivery_id"] = id;
           }
           serve(res, jsonAnswer(201, answer));
         }));

  // Needs no session. Each poll that reaches this handler advances the delivery by one step.
  s.Get(std::string(kPrefix) + "/mail/status", handle([this](const Request& req, Response& res) {
          std::lock_guard lock(mu_);
          auto step = nextMailStep(req.get_param_value("delivery_id"));
          if (!step) return serve(res, errorAnswer(404, "not_found", "письмо не найдено"));
          serve(res, jsonAnswer(200, {{"state", step->state}, {"message", step->message}}));
        }));

  s.Get(std::string(kPrefix) + "/account", handle([this](const Request& req, Response& res) {
          std::lock_guard lock(mu_);
          session sess;
          if (auto denied = authorise(req.get_header_value("Authorization"), &sess)) {
            return serve(res, *denied);
          }
          serve(res, jsonAnswer(200, overviewBody(sess)));
        }));

  s.Delete(std::string(kPrefix) + "/account/devices/(.+)",
           handle([this](const Request& req, Response& res) {
             std::lock_guard lock(mu_);
             session sess;
             if (auto denied = authorise(req.get_header_value("Authorization"), &sess)) {
               return serve(res, *denied);
             }
             std::string id = req.matches[1];
             auto it = devices_.find(id);
             // A device of another account gets the same 404 as one that does not exist.
             if (it == devices_.end() || it->second.account != sess.account) {
               return serve(res, errorAnswer(404, "device_not_found", "устройство не найдено"));
             }
             // Sessions outlive the device entry, so they are revoked along with it. This includes
             // the caller's own when it deletes its current device: this request still gets 204,
             // the next one 403.
             for (auto& [token, other] : sessions_) {
               if (other.deviceID == id) other.revoked = true;
             }
             devices_.erase(it);
             changed_.notify_all();
             res.status = 204;
           }));

  s.Post(std::string(kPrefix) + "/account/password",
         handle([this](const Request& req, Response& res) {
           std::lock_guard lock(mu_);
           session sess;
           std::string auth = req.get_header_value("Authorization");
           if (auto denied = authorise(auth, &sess)) return serve(res, *denied);
           auto doc = bodyJSON(req);
           if (!doc) return serve(res, errorAnswer(400, "bad_request", "некорректный запрос"));
           account& acc = accounts_[sess.account];
           if (digest(textOf(*doc, "current_password")) != acc.passwordDigest) {
             return serve(res, errorAnswer(403, "wrong_password", "текущий пароль неверен"));
           }
           std::string next = textOf(*doc, "new_password");
           // A new password under 8 bytes gets the same password_mismatch answer as two that
           // differ.
           if (next.size() < 8 || next != textOf(*doc, "confirm_password")) {
             return serve(res, errorAnswer(400, "password_mismatch", "новые пароли не совпадают"));
           }
           acc.passwordDigest = digest(next);
           if (stripPasswordToken_) return serve(res, jsonAnswer(200, {{"status", "ok"}}));
           // Only the token that made the request expires; the account's other sessions go on.
           if (!keepReplacedTokens_) sessions_[auth.substr(7)].expired = true;
           std::string token = issueToken(sess.account, sess.devicePublicKey, sess.deviceID);
           // Wakes a watch open on the old token, which then ends with 401.
           changed_.notify_all();
           serve(res, jsonAnswer(200, {{"account_token", token}}));
         }));

  s.Post(std::string(kPrefix) + "/promo/redeem", handle([this](const Request& req, Response& res) {
           std::lock_guard lock(mu_);
           if (auto denied = authorise(req.get_header_value("Authorization"), nullptr)) {
             return serve(res, *denied);
           }
           auto doc = bodyJSON(req);
           std::string code = doc ? textOf(*doc, "code") : "";
           // The request id must be exactly 24 bytes long, and this is checked before the code is
           // looked up.
           if (!doc || textOf(*doc, "request_id").size() != 24) {
             return serve(res, errorAnswer(400, "bad_request", "некорректный номер запроса"));
           }
           // A repeated request is answered as before; the id is the client's
           // promise that it is the same request, so it counts with its code.
           std::string requestID = textOf(*doc, "request_id") + "\n" + code;
           if (auto seen = promoAnswers_.find(requestID); seen != promoAnswers_.end()) {
             return serve(res, jsonAnswer(200, tessaline::clientPromoQuoteToJson(seen->second)));
           }
           auto promo = promoCodes_.find(code);
           if (promo == promoCodes_.end()) {
             return serve(res, errorAnswer(404, "promo_not_found", "промокод не найден"));
           }
           // Stored before the answer may be lost, so that a retry finds it. After
           // losePromoAnswers(1), the first request raises the charges to 1 and gets 502; the same
           // id and code again get 200 with the quote, and the charges stay at 1.
           promoAnswers_[requestID] = promo->second;
           ++promoCharges_;
           if (lostPromoAnswers_ > 0) {
             --lostPromoAnswers_;
             return serve(res, scriptedAnswer{502, {}, "Bad Gateway"});
           }
           serve(res, jsonAnswer(200, tessaline::clientPromoQuoteToJson(promo->second)));
         }));

  for (const extraRoute& r : extraRoutes_) {
    // The route is captured by value, since the loop variable is gone by the time a request comes.
    s.Post(std::string(kPrefix) + r.path, handle([this, r](const Request& req, Response& res) {
             {
               std::lock_guard lock(mu_);
               if (auto denied = authorise(req.get_header_value("Authorization"), nullptr)) {
                 return serve(res, *denied);
               }
             }
             recordedRequest rec{req.method, req.path, req.target, {}, req.body};
             for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
             serve(res, r.answer(rec));
           }));
  }

  s.Post(std::string(kPrefix) + "/diagnostics", handle([this](const Request& req, Response& res) {
           std::lock_guard lock(mu_);
           if (auto denied = authorise(req.get_header_value("Authorization"), nullptr)) {
             return serve(res, *denied);
           }
           auto doc = bodyJSON(req);
           if (!doc || textOf(*doc, "log").empty()) {
             return serve(res, errorAnswer(400, "empty_log", "журнал пуст"));
           }
           // The number comes from the counter shared with devices and mail, so ids are unique but
           // not consecutive. The log text can be read back through requests().
           serve(res, jsonAnswer(200, {{"id", "diag-" + std::to_string(nextID_++)}}));
         }));

  // Passing handle on lets the update endpoints share the same recording, scripting and delays.
  updates_.route(s, kPrefix, handle);

  s.Get(std::string(kPrefix) + "/routing-presets",
        handle([this](const Request& req, Response& res) {
          std::lock_guard lock(mu_);
          if (auto denied = authorise(req.get_header_value("Authorization"), nullptr)) {
            return serve(res, *denied);
          }
          // Set before the comparison, so the 304 answer carries the ETag too.
          if (!catalogueETag_.empty()) res.set_header("ETag", catalogueETag_);
          std::string match = req.get_header_value("If-None-Match");
          // The header must equal the stored tag exactly, quotes included; a list of tags or "*"
          // does not match and brings the full catalogue.
          if (!match.empty() && match == catalogueETag_) {
            res.status = 304;
            return;
          }
          nlohmann::json body{{"revision", catalogueRevision_}, {"presets", catalogue_}};
          res.status = 200;
          res.set_content(body.dump(), "application/json");
        }));

  support_ = std::make_unique<supportDesk>();
  // The desk gets a callback in place of access to the sessions. It takes mu_ itself, so it must
  // be called without that lock, and it fills in account only when the session is accepted.
  support_->route(s, handle, [this](const std::string& authorization, std::string& account) {
    std::lock_guard lock(mu_);
    session sess;
    auto denied = authorise(authorization, &sess);
    if (!denied) account = sess.account;
    return denied;
  });
}

}  // namespace testbed
