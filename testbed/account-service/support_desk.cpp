#include "testbed/account-service/support_desk.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "base/strings.h"
#include "testbed/account-service/stoppable_server.h"

namespace testbed {
namespace {

constexpr const char* kSupportPath = "/api/v1/client/support";
constexpr size_t kScreenshotLimit = 3145728;
constexpr size_t kReplyLimit = 4000;

scriptedAnswer jsonReply(int status, const nlohmann::ordered_json& body) {
  scriptedAnswer a;
  a.status = status;
  a.body = body.dump();
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

scriptedAnswer supportRefusal(int status, const std::string& code, const std::string& message) {
  return jsonReply(status, {{"error", code}, {"message", message}});
}

void send(httplib::Response& res, const scriptedAnswer& a) {
  res.status = a.status;
  std::string type = "text/plain; charset=utf-8";
  for (const auto& [k, v] : a.headers) {
    if (base::equalFoldASCII(k, "Content-Type")) {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (!a.body.empty()) res.set_content(a.body, type);
}

int hexValue(char c) {
  return base::hexDigitValue(c);
}

// The ticket id of a target "/api/v1/client/support/<one escaped segment>":
// the raw target is read, since the decoded path no longer tells an escaped
// "/" or "?" from a real one.
std::optional<std::string> ticketIDOfTarget(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::string prefix = std::string(kSupportPath) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string segment = path.substr(prefix.size());
  if (segment.empty() || segment.find('/') != std::string::npos) return std::nullopt;
  std::string id;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      id += segment[i];
      continue;
    }
    if (i + 2 >= segment.size() || hexValue(segment[i + 1]) < 0 || hexValue(segment[i + 2]) < 0) {
      return std::nullopt;
    }
    id += static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2]));
    i += 2;
  }
  return id;
}

// Standard base64 with padding, strictly; nullopt when it does not decode.
std::optional<std::string> decodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    bool padding = c == '=' && i + 2 >= text.size();
    if (!alphabet && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<nlohmann::json> objectBody(const httplib::Request& req) {
  try {
    auto doc = nlohmann::json::parse(req.body);
    if (doc.is_object()) return doc;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// The member's text; nullopt when absent, "" marked as wrong type by bad.
std::optional<std::string> textMember(const nlohmann::json& doc, const char* key, bool& bad) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

tessaline::supportTicketSummary summaryOf(const tessaline::supportTicketThread& t) {
  return static_cast<const tessaline::supportTicketSummary&>(t);
}

}  // namespace

std::string supportDesk::tickLocked() {
  // A minute per change from a fixed start: stamps in one format and one
  // offset order byte-wise as they order in time.
  uint64_t minutes = clock_++;
  return base::sprintf("2025-03-%02dT%02d:%02d:00+03:00", static_cast<int>(1 + minutes / 1440),
                       static_cast<int>(minutes / 60 % 24), static_cast<int>(minutes % 60));
}

void supportDesk::touchLocked(entry& e) {
  e.thread.UpdatedAt = tickLocked();
  ++revisions_[e.account];
}

std::string supportDesk::etagLocked(const std::string& account) const {
  auto it = revisions_.find(account);
  return base::sprintf("\"support-%d\"", it == revisions_.end() ? uint64_t{0} : it->second);
}

supportDesk::entry* supportDesk::findLocked(const std::string& id) {
  auto it = tickets_.find(id);
  return it == tickets_.end() ? nullptr : &it->second;
}

nlohmann::ordered_json supportDesk::listLocked(const std::string& account) const {
  std::vector<const entry*> mine;
  for (const auto& [id, e] : tickets_) {
    if (e.account == account) mine.push_back(&e);
  }
  std::stable_sort(mine.begin(), mine.end(), [](const entry* a, const entry* b) {
    return a->thread.UpdatedAt > b->thread.UpdatedAt;
  });
  nlohmann::ordered_json tickets = nlohmann::ordered_json::array();
  for (const entry* e : mine) {
    tickets.push_back(tessaline::supportTicketSummaryToJson(summaryOf(e->thread)));
  }
  return {{"tickets", tickets}};
}

std::string supportDesk::addTicket(const std::string& account,
                                   tessaline::supportTicketSummary ticket) {
  std::lock_guard lock(mu_);
  if (ticket.ID.empty()) ticket.ID = "ticket-" + std::to_string(nextID_++);
  if (ticket.Number.empty()) ticket.Number = std::to_string(nextNumber_++);
  if (ticket.Status.empty()) ticket.Status = "open";
  if (ticket.CreatedAt.empty()) ticket.CreatedAt = tickLocked();
  if (ticket.UpdatedAt.empty()) ticket.UpdatedAt = ticket.CreatedAt;
  std::string id = ticket.ID;
  entry& e = tickets_[id];
  e.account = account;
  static_cast<tessaline::supportTicketSummary&>(e.thread) = std::move(ticket);
  ++revisions_[account];
  return id;
}

void supportDesk::staffReply(const std::string& ticketID, const std::string& text,
                             const std::string& authorName) {
  std::lock_guard lock(mu_);
  entry* e = findLocked(ticketID);
  if (!e) return;
  touchLocked(*e);
  auto& t = e->thread;
  t.Messages.push_back(
      {"msg-" + std::to_string(nextID_++), t.UpdatedAt, "admin", authorName, text});
  t.MessageCount = static_cast<int64_t>(t.Messages.size());
  t.LastMessage = text;
  t.LastAuthor = "admin";
  t.LastAuthorName = authorName;
  t.Unread = true;
  t.UnreadCount++;
}

void supportDesk::markUnread(const std::string& ticketID, int64_t unreadCount) {
  std::lock_guard lock(mu_);
  entry* e = findLocked(ticketID);
  if (!e) return;
  touchLocked(*e);
  e->thread.Unread = true;
  e->thread.UnreadCount = unreadCount;
}

void supportDesk::setStatus(const std::string& ticketID, const std::string& status,
                            const std::string& label) {
  std::lock_guard lock(mu_);
  entry* e = findLocked(ticketID);
  if (!e) return;
  touchLocked(*e);
  e->thread.Status = status;
  e->thread.StatusLabel = label;
}

void supportDesk::setResolutionPending(const std::string& ticketID, bool pending) {
  std::lock_guard lock(mu_);
  entry* e = findLocked(ticketID);
  if (!e) return;
  touchLocked(*e);
  e->thread.ResolutionPending = pending;
}

std::optional<tessaline::supportTicketThread> supportDesk::ticket(
    const std::string& ticketID) const {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticketID);
  if (it == tickets_.end()) return std::nullopt;
  return it->second.thread;
}

std::vector<createdSupportTicket> supportDesk::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<std::string> supportDesk::resolutions() const {
  std::lock_guard lock(mu_);
  return resolutions_;
}

void supportDesk::route(httplib::Server& s, const wrapper& wrap, authoriser authorise) {
  using httplib::Request;
  using httplib::Response;
  // Every path below first names the account, or refuses.
  auto authorised = [authorise](const Request& req, Response& res, std::string& account) {
    if (auto denied = authorise(req.get_header_value("Authorization"), account)) {
      send(res, *denied);
      return false;
    }
    return true;
  };

  s.Get(kSupportPath, wrap([this, authorised](const Request& req, Response& res) {
          std::string account;
          if (!authorised(req, res, account)) return;
          std::lock_guard lock(mu_);
          std::string etag = etagLocked(account);
          res.set_header("ETag", etag);
          if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
          }
          res.status = 200;
          res.set_content(listLocked(account).dump(), "application/json");
        }));

  s.Post(kSupportPath, wrap([this, authorised](const Request& req, Response& res) {
           std::string account;
           if (!authorised(req, res, account)) return;
           auto doc = objectBody(req);
           if (!doc) return send(res, supportRefusal(400, "bad_request", "некорректный запрос"));
           bool bad = false;
           auto platform = textMember(*doc, "platform", bad);
           auto description = textMember(*doc, "description", bad);
           auto version = textMember(*doc, "version", bad);
           auto log = textMember(*doc, "log", bad);
           (void)textMember(*doc, "provider_ip", bad);
           auto shotName = textMember(*doc, "screenshot_name", bad);
           auto shotType = textMember(*doc, "screenshot_type", bad);
           auto shotData = textMember(*doc, "screenshot_base64", bad);
           if (bad || !platform || !version || !log) {
             return send(res, supportRefusal(400, "bad_request", "некорректный запрос"));
           }
           if (!description || base::trimSpace(*description).empty()) {
             return send(res, supportRefusal(400, "description_required", "опишите проблему"));
           }
           createdSupportTicket made{account, {}, *doc, {}};
           if (shotName || shotType || shotData) {
             std::optional<std::string> bytes = shotData ? decodeBase64(*shotData) : std::nullopt;
             if (!shotName || !shotType || !bytes ||
                 (*shotType != "image/png" && *shotType != "image/jpeg")) {
               return send(res, supportRefusal(400, "bad_screenshot", "некорректный скриншот"));
             }
             if (bytes->empty() || bytes->size() > kScreenshotLimit) {
               return send(res,
                           supportRefusal(413, "screenshot_too_large", "скриншот больше 3 МБ"));
             }
             made.screenshot = std::move(*bytes);
           }
           std::lock_guard lock(mu_);
           entry e{account, {}};
           auto& t = e.thread;
           t.ID = "ticket-" + std::to_string(nextID_++);
           t.Number = std::to_string(nextNumber_++);
           t.CreatedAt = tickLocked();
           t.UpdatedAt = t.CreatedAt;
           t.Status = "open";
           t.StatusLabel = "Открыта";
           t.Description = *description;
           t.Platform = *platform;
           t.Version = *version;
           t.HasScreenshot = !made.screenshot.empty();
           t.Messages.push_back(
               {"msg-" + std::to_string(nextID_++), t.CreatedAt, "user", "", *description});
           t.MessageCount = 1;
           t.LastMessage = *description;
           t.LastAuthor = "user";
           made.id = t.ID;
           created_.push_back(std::move(made));
           std::string id = t.ID, number = t.Number;
           tickets_[id] = std::move(e);
           ++revisions_[account];
           send(res, jsonReply(201, {{"id", id}, {"number", number}}));
         }));

  // One ticket: its thread, a reply, or the answer to the resolution question.
  auto ticketOf = [this, authorised](const Request& req, Response& res) -> entry* {
    std::string account;
    if (!authorised(req, res, account)) return nullptr;
    std::optional<std::string> id = ticketIDOfTarget(req.target);
    entry* e = id ? findLocked(*id) : nullptr;
    if (!e || e->account != account) {
      send(res, supportRefusal(404, "ticket_not_found", "заявка не найдена"));
      return nullptr;
    }
    return e;
  };
  std::string onePath = std::string(kSupportPath) + "/(.+)";

  s.Get(onePath, wrap([this, ticketOf](const Request& req, Response& res) {
          std::lock_guard lock(mu_);
          entry* e = ticketOf(req, res);
          if (!e) return;
          if (e->thread.Unread || e->thread.UnreadCount != 0) ++revisions_[e->account];
          e->thread.Unread = false;
          e->thread.UnreadCount = 0;
          send(res, jsonReply(200, tessaline::supportTicketThreadToJson(e->thread)));
        }));

  s.Post(onePath, wrap([this, ticketOf](const Request& req, Response& res) {
           auto doc = objectBody(req);
           std::lock_guard lock(mu_);
           entry* e = ticketOf(req, res);
           if (!e) return;
           bool bad = false;
           auto message = doc ? textMember(*doc, "message", bad) : std::nullopt;
           auto resolution = doc ? textMember(*doc, "resolution", bad) : std::nullopt;
           auto& t = e->thread;
           if (!bad && message) {
             if (base::trimSpace(*message).empty()) {
               return send(res, supportRefusal(400, "message_required", "введите сообщение"));
             }
             if (message->size() > kReplyLimit) {
               return send(res,
                           supportRefusal(400, "message_too_long", "сообщение слишком длинное"));
             }
             touchLocked(*e);
             t.Messages.push_back(
                 {"msg-" + std::to_string(nextID_++), t.UpdatedAt, "user", "", *message});
             t.MessageCount = static_cast<int64_t>(t.Messages.size());
             t.LastMessage = *message;
             t.LastAuthor = "user";
             t.LastAuthorName.clear();
             if (base::equalFoldASCII(base::trimSpace(t.Status), "resolved")) {
               t.Status = "open";
               t.StatusLabel = "Открыта";
             }
           } else if (!bad && resolution && (*resolution == "yes" || *resolution == "no")) {
             touchLocked(*e);
             resolutions_.push_back(t.ID + "=" + *resolution);
             t.ResolutionPending = false;
             t.Status = *resolution == "yes" ? "resolved" : "open";
             t.StatusLabel = *resolution == "yes" ? "Решена" : "Открыта";
           } else {
             return send(res, supportRefusal(400, "bad_request", "некорректный запрос"));
           }
           t.Unread = false;
           t.UnreadCount = 0;
           send(res, jsonReply(200, tessaline::supportTicketThreadToJson(t)));
         }));
}

base::Result<std::unique_ptr<accountService>> startSupportTestService() {
  accountService::options opts;
  opts.keepAlive = false;
  auto svc = accountService::start(opts);
  if (!svc.ok()) return svc.error();
  for (const char* name : {"alice", "bob"}) {
    accountFixture a;
    a.name = name;
    a.password = kSupportTestPassword;
    (*svc)->addAccount(a);
  }
  return svc;
}

}  // namespace testbed
