// What tests set of the account management endpoints: bound devices and
// their traffic, promo codes, the password answer and the confirmation
// mail's course.
#include <algorithm>

#include "testbed/account-service/account_service.h"

namespace testbed {
namespace {

// A key that is missing or holds something other than a string gives an empty string, so a number
// sent as "os" reads as if it were left out instead of throwing.
std::string requestField(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// In each quote the list price less the reduction is the amount due: 30000 - 3000 = 27000 for
// WELCOME10 and 1999 - 500 = 1499 for START-USD. BONUS7 grants days instead, so its reduction is 0
// and the price stays 30000.
std::vector<tessaline::clientPromoQuote> standardPromoCodes() {
  tessaline::clientPromoQuote welcome{
      "WELCOME10", "month", "Месяц", "discount", "Скидка", "−10%",
      30000,       3000,    27000,   "RUB",      true,     "Скидка применится при оплате"};
  tessaline::clientPromoQuote bonus{"BONUS7", "month",   "Месяц", "bonus_days",
                                    "Бонус",  "+7 дней", 30000,   0,
                                    30000,    "RUB",     true,    "Дни добавятся к подписке"};
  tessaline::clientPromoQuote dollars{"START-USD", "year", "Год", "discount", "Скидка", "−25%",
                                      1999,        500,    1499,  "USD",      false,    ""};
  return {welcome, bonus, dollars};
}

// Requests to this path are still recorded, but their handlers then wait without a time limit
// until releaseAnswers or stop.
void accountService::holdAnswers(const std::string& path) {
  std::lock_guard lock(mu_);
  held_[path] = true;
}

// The flag changes under the lock and the notification follows, because waiting handlers look at
// held_ again only when changed_ wakes them.
void accountService::releaseAnswers(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_[path] = false;
  }
  changed_.notify_all();
}

// Replaces whatever the delivery had and starts again from the first step.
void accountService::setMailSequence(const std::string& deliveryID, std::vector<mailStep> steps) {
  std::lock_guard lock(mu_);
  mail_[deliveryID] = mailDelivery{std::move(steps), 0};
}

void accountService::setRegistrationScript(registrationScript script) {
  std::lock_guard lock(mu_);
  registration_ = std::move(script);
}

std::vector<std::string> accountService::deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

// The caller must hold mu_. Each call moves one step on and the last step repeats: with two steps,
// served 0 gives the first, 1 the second, and 2 is cut back to index 1, the second again. The
// empty check must come first, since size() - 1 would wrap around.
std::optional<mailStep> accountService::nextMailStep(const std::string& deliveryID) {
  auto it = mail_.find(deliveryID);
  if (it == mail_.end() || it->second.steps.empty()) return std::nullopt;
  mailDelivery& d = it->second;
  const mailStep& step = d.steps[std::min(d.served, d.steps.size() - 1)];
  ++d.served;
  return step;
}

// Without an id the counter is used twice: at 5 the device becomes "dev-5" and gets order 6. An id
// already in use has its shown data, account and order replaced.
std::string accountService::addDevice(const std::string& account, deviceFixture shown) {
  std::lock_guard lock(mu_);
  if (shown.id.empty()) shown.id = "dev-" + std::to_string(nextID_++);
  device& d = devices_[shown.id];
  d.order = nextID_++;
  d.account = account;
  d.shown = std::move(shown);
  return d.shown.id;
}

// The callback runs with mu_ held, so it must not call service methods that take the lock. Returns
// false for an unknown id.
bool accountService::updateDevice(const std::string& id,
                                  const std::function<void(deviceFixture&)>& change) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  change(it->second.shown);
  // The id is also the map key, so a change made by the callback is undone to keep the two equal.
  it->second.shown.id = id;
  return true;
}

std::vector<deviceFixture> accountService::devicesOf(const std::string& account) const {
  std::lock_guard lock(mu_);
  // The pointers lead into devices_ and hold only while the lock is kept; the fixtures are copied
  // out before it is released.
  std::vector<const device*> bound;
  for (const auto& [id, d] : devices_) {
    if (d.account == account) bound.push_back(&d);
  }
  // The map iterates in its own order; the rising order number restores the order of binding.
  std::sort(bound.begin(), bound.end(), [](auto* a, auto* b) { return a->order < b->order; });
  std::vector<deviceFixture> out;
  for (const device* d : bound) out.push_back(d->shown);
  return out;
}

std::string accountService::deviceOfToken(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? std::string() : it->second.deviceID;
}

// Sets totals instead of adding to them. They are kept apart from the per-device counters, and
// overviewBody reports zeros for an account that has none.
void accountService::setAccountTraffic(const std::string& account, int64_t downloadBytes,
                                       int64_t uploadBytes) {
  std::lock_guard lock(mu_);
  accountTraffic_[account] = {downloadBytes, uploadBytes};
}

void accountService::addPromoCode(const tessaline::clientPromoQuote& quote) {
  std::lock_guard lock(mu_);
  promoCodes_[quote.Code] = quote;
}

// The next n new redemptions are charged but answered with 502. Repeats of a redemption already
// stored do not use up this count.
void accountService::losePromoAnswers(int n) {
  std::lock_guard lock(mu_);
  lostPromoAnswers_ = n;
}

// Counts new redemptions, including those whose answer was lost, but not repeats.
int accountService::promoCharges() const {
  std::lock_guard lock(mu_);
  return promoCharges_;
}

// While set, a password change still takes effect, but the answer carries no token and the
// caller's old session stays usable.
void accountService::stripPasswordAnswerToken(bool strip) {
  std::lock_guard lock(mu_);
  stripPasswordToken_ = strip;
}

// While set, the token used for a password change goes on working beside the new one.
void accountService::keepReplacedTokens(bool keep) {
  std::lock_guard lock(mu_);
  keepReplacedTokens_ = keep;
}

// The caller holds mu_ and has checked that installation_id is not empty. A second login from the
// same installation and account keeps its device id and changes just the key; the name, system and
// version stay as first stored.
std::string accountService::bindLoginDevice(const std::string& account,
                                            const nlohmann::json& request) {
  std::string installation = requestField(request, "installation_id");
  std::string key = requestField(request, "device_public_key");
  for (auto& [id, d] : devices_) {
    // Devices made by addDevice get no installation there, and the empty check keeps them from
    // matching.
    if (d.account == account && !d.installation.empty() && d.installation == installation) {
      d.publicKey = key;
      return id;
    }
  }
  deviceFixture shown;
  shown.id = "dev-" + std::to_string(nextID_++);
  std::string name = requestField(request, "device_name");
  shown.name = name.empty() ? installation : name;
  shown.clientType = requestField(request, "device_type");
  shown.os = requestField(request, "os");
  shown.clientVersion = requestField(request, "client_version");
  device& d = devices_[shown.id];
  d.order = nextID_++;
  d.installation = installation;
  d.publicKey = key;
  d.account = account;
  d.shown = std::move(shown);
  return d.shown.id;
}

// The caller holds mu_ and passes a session that authorise accepted; accounts_.at throws if its
// account does not exist.
nlohmann::ordered_json accountService::overviewBody(const session& sess) const {
  std::vector<const device*> bound;
  for (const auto& [id, d] : devices_) {
    if (d.account == sess.account) bound.push_back(&d);
  }
  std::sort(bound.begin(), bound.end(), [](auto* a, auto* b) { return a->order < b->order; });
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const device* d : bound) {
    const deviceFixture& f = d->shown;
    devices.push_back({{"id", f.id},
                       {"name", f.name},
                       {"client_type", f.clientType},
                       {"os", f.os},
                       {"client_version", f.clientVersion},
                       {"enabled", f.enabled},
                       {"current", f.id == sess.deviceID},
                       {"connected", f.connected},
                       {"active_protocols", f.activeProtocols},
                       {"download_bytes", f.downloadBytes},
                       {"upload_bytes", f.uploadBytes}});
  }
  const account& acc = accounts_.at(sess.account);
  auto traffic = accountTraffic_.find(sess.account);
  auto [down, up] =
      traffic == accountTraffic_.end() ? std::pair<int64_t, int64_t>{0, 0} : traffic->second;
  return {
      {"name", acc.fixture.name},
      {"tariff", acc.fixture.tariff},
      {"subscription_expires_at", acc.fixture.subscriptionExpiresAt},
      {"subscription_days_remaining", 30},
      {"subscription_unlimited", acc.fixture.subscriptionUnlimited},
      {"download_bytes", down},
      {"upload_bytes", up},
      {"devices", devices},
      {"plans",
       nlohmann::ordered_json::array(
           {{{"id", "month"}, {"name", "Месяц"}, {"price_minor", 30000}, {"currency", "RUB"}}})}};
}

}  // namespace testbed
