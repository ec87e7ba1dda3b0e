/*
 * Builds the account service's requests, sends them through a transport and turns the answers into
 * values or errors. Nearly all calls meet in accountRequestWith, which adds the bearer token,
 * bounds the answer and passes the parsed JSON to a decoder that fills a local variable of the
 * calling function. The session watch builds its own request because it needs a cancellable
 * context and a longer timeout. Functions ending in With take the transport as a parameter; the
 * others use controlPlaneTransport(). Error answers are checked for a session error before a
 * general message is made from them, and nothing is kept between calls.
 */
#include "vpn/client/cmd/tessaline/account/account_api.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {

namespace {

// Bounds how much of an error answer is examined, and is also the whole body allowance of the
// session watch.
constexpr size_t kErrorBodyLimit = 4096;
// Success answers are capped as the sign-in caps its answer.
constexpr size_t kAnswerBodyLimit = 1048576;

// Writes compact JSON. The replace handler turns invalid UTF-8 into the replacement character; the
// library's default handler would throw, for example on a log text with broken bytes.
std::string dumpJSON(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The error of an answer of 300 or above, judged by its first bytes.
base::Error errorAnswer(const httpTransportResponse& resp) {
  std::string_view body(resp.body);
  // A JSON body longer than the limit is cut in the middle and no longer parses. The header code
  // and the status still decide the error then, and the message falls back to the status number.
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  // The session check comes first so that callers receive the distinct session error values; a
  // text message is made only when it finds none.
  if (base::Error session = accountSessionResponseError(resp.status, resp.headers, body)) {
    return session;
  }
  return base::newError(clientAPIErrorMessage(body, resp.status));
}

// Overwrites the characters in place and keeps the length; an absent body is left as it is.
void wipe(std::optional<std::string>& s) {
  if (s) std::fill(s->begin(), s->end(), '\0');
}

}  // namespace

base::Result<accountConnection> accountConnectionOf(const std::vector<serverConfig>& servers,
                                                    const loginResponse& accountResponse,
                                                    const std::string& gateway,
                                                    const std::string& fingerprint) {
  accountConnection c{gateway, fingerprint, {}};
  // The first server with a token wins, so the order of the list decides. The token of the sign-in
  // answer is used only when no server has one.
  for (const serverConfig& s : servers) {
    if (!s.AccountManagementToken.empty()) {
      c.token = s.AccountManagementToken;
      return c;
    }
  }
  if (!accountResponse.AccountToken.empty()) {
    c.token = accountResponse.AccountToken;
    return c;
  }
  return base::newError("данные аккаунта недоступны — обновите список серверов или войдите заново");
}

base::Error accountSessionResponseError(int status, const httpHeaders& headers,
                                        std::string_view body) {
  // The header has priority; the body is parsed only when the header is missing or blank.
  std::string code = base::trimmed(headerValue(headers, "X-Korvestane-Error-Code"));
  if (code.empty()) {
    std::string text = base::trimmed(body);
    if (!text.empty() && text.front() == '{') {
      // Anything after the closing brace makes the document unusable, and then the status alone
      // decides.
      auto doc = parseJSONDocument(body, jsonTrailing::refused);
      if (doc.ok()) {
        std::string member;
        jsonFields f(*doc, "error answer");
        f.text("error", member);
        // An "error" member of the wrong type leaves the code empty instead of failing the call.
        if (!f.error()) code = base::trimmed(member);
      }
    }
  }
  // Tested before the 401 rule below, so a 401 that carries the revoked code is reported as
  // revoked and not as expired.
  if (base::equalFoldASCII(code, "account_session_revoked")) return errAccountSessionRevoked();
  // A 401 counts as expired whatever other code it carries. A 403 with an unknown code matches
  // nothing here and returns no session error.
  if (base::equalFoldASCII(code, "account_session_expired") ||
      base::equalFoldASCII(code, "account_session_invalid") || status == 401) {
    return errAccountSessionExpired();
  }
  return {};
}

// Picks the text in three steps: the "message" member of a decodable answer, else the body itself
// if it is plain text, else a sentence with the status number.
std::string clientAPIErrorMessage(std::string_view body, int status) {
  // "Decodes" as Go's decoder into a record would: an object (or null) whose
  // members have the record's types.
  auto doc = parseJSONDocument(body, jsonTrailing::refused);
  std::string message;
  bool decodes = doc.ok() && (doc->is_object() || doc->is_null());
  if (decodes) {
    jsonFields f(*doc, "error answer");
    f.text("message", message);
    // A "message" of the wrong type makes the whole answer undecodable: {"message":5} goes to the
    // other branch, is held back there by its opening brace and ends as the status sentence.
    decodes = !f.error();
  }
  if (decodes) {
    message = base::trimmed(message);
    if (!message.empty()) return message;
  } else {
    std::string text = base::trimmed(body);
    // A body that opens like JSON but did not decode is not shown to the user; plain text such as
    // "Bad gateway" is returned trimmed.
    if (!text.empty() && text.front() != '{' && text.front() != '[') return text;
  }
  return base::sprintf("сервер ответил статусом %d", status);
}

// The checks after sending run in a fixed order: transport failure, error status, nothing to
// decode, interrupted read, size, syntax, decoder. Each step relies on the ones before it.
base::Error accountRequestWith(const httpTransport& transport, const std::string& gateway,
                               const std::string& pin, const std::string& token,
                               const std::string& method, const std::string& path,
                               const std::optional<nlohmann::ordered_json>& request,
                               const answerDecoder& answer) {
  httpTransportRequest req;
  req.method = method;
  req.url = "https://" + gateway + path;
  // Authorization has to stay the first header, because the clearing after the call reaches it
  // through front().
  req.headers = {{"Authorization", "Bearer " + token}};
  if (request) {
    req.body = dumpJSON(*request);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = std::chrono::seconds(10);
  // One byte more than allowed is requested so that an oversized answer can be told from a full
  // one: 1048576 bytes pass, while 1048577 trigger the size error below.
  req.maxBody = kAnswerBodyLimit + 1;
  auto sent = transport(pin, req);
  // The body and the bearer header are overwritten before the first return, so failed calls clear
  // them too.
  wipe(req.body);
  std::fill(req.headers.front().second.begin(), req.headers.front().second.end(), '\0');
  if (!sent.ok()) return base::errorf("не удалось связаться со шлюзом: %w", sent.error());
  const httpTransportResponse& resp = *sent;
  // Judged before readError, so an error answer that broke off early can still give its session
  // code or message.
  if (resp.status >= 300) return errorAnswer(resp);
  // Without a decoder the body is not used, so neither a broken read nor its size matters to such
  // calls.
  if (!answer || resp.status == 204) return {};
  if (resp.readError) return base::errorf("сервер прислал некорректный ответ: %w", resp.readError);
  if (resp.body.size() > kAnswerBodyLimit) {
    return base::newError("сервер прислал слишком большой ответ");
  }
  // Unlike error answers, a success answer may have further text after its JSON value.
  auto doc = parseJSONDocument(resp.body, jsonTrailing::allowed);
  if (!doc.ok()) return base::errorf("сервер прислал некорректный ответ: %w", doc.error());
  if (base::Error err = answer(*doc)) {
    return base::errorf("сервер прислал некорректный ответ: %w", err);
  }
  return {};
}

base::Error accountRequest(const std::string& gateway, const std::string& pin,
                           const std::string& token, const std::string& method,
                           const std::string& path,
                           const std::optional<nlohmann::ordered_json>& request,
                           const answerDecoder& answer) {
  return accountRequestWith(controlPlaneTransport(), gateway, pin, token, method, path, request,
                            answer);
}

base::Result<loginResponse> refreshClientSessionWith(const httpTransport& transport,
                                                     const std::string& gateway,
                                                     const std::string& pin,
                                                     const std::string& token,
                                                     const std::string& configRevision) {
  nlohmann::ordered_json body{{"device_type", "desktop"},
                              {"os", "Windows"},
                              {"client_version", build::kClientVersion},
                              {"config_revision", configRevision}};
  // Filled by the lambda during the call, which is finished before this function returns, so
  // capturing by reference is valid. A 204 skips the decoder and leaves the default value.
  loginResponse out;
  base::Error err =
      accountRequestWith(transport, gateway, pin, token, "POST", "/api/v1/client/session", body,
                         [&](const nlohmann::json& doc) {
                           auto r = loginResponseFromJson(doc);
                           if (!r.ok()) return r.error();
                           out = std::move(*r);
                           return base::Error();
                         });
  if (err) return err;
  return out;
}

base::Result<loginResponse> refreshClientSession(const std::string& gateway, const std::string& pin,
                                                 const std::string& token,
                                                 const std::string& configRevision) {
  return refreshClientSessionWith(controlPlaneTransport(), gateway, pin, token, configRevision);
}

base::Error watchClientSessionWith(const httpTransport& transport, const base::ContextPtr& ctx,
                                   const std::string& gateway, const std::string& pin,
                                   const std::string& token) {
  httpTransportRequest req;
  req.method = "GET";
  req.url = "https://" + gateway + "/api/v1/client/session/watch";
  req.headers = {{"Authorization", "Bearer " + token}};
  // Far longer than the 10 seconds of ordinary calls, because the request stays open until the
  // service has something to report.
  req.timeout = std::chrono::seconds(70);
  req.ctx = ctx;
  // Only error answers have their body read here, so the small limit is enough.
  req.maxBody = kErrorBodyLimit;
  auto sent = transport(pin, req);
  std::fill(req.headers.front().second.begin(), req.headers.front().second.end(), '\0');
  // Returned without the prefix that accountRequestWith adds, so the caller gets the transport's
  // own error, including the one for a cancelled context.
  if (!sent.ok()) return sent.error();
  // Only 204 is a normal end. Even a 200 goes to errorAnswer, and with an empty body and no
  // session code it reads as "сервер ответил статусом 200".
  if (sent->status == 204) return {};
  return errorAnswer(*sent);
}

base::Error watchClientSession(const base::ContextPtr& ctx, const std::string& gateway,
                               const std::string& pin, const std::string& token) {
  return watchClientSessionWith(controlPlaneTransport(), ctx, gateway, pin, token);
}

// No body is sent and no decoder given, so a status below 300 alone counts as valid. This is the
// one call here that trims the token first.
base::Error checkClientSession(const std::string& gateway, const std::string& pin,
                               const std::string& token) {
  return accountRequestWith(controlPlaneTransport(), gateway, pin, base::trimmed(token), "POST",
                            "/api/v1/client/session/check", std::nullopt, nullptr);
}

base::Error detachAccountDeviceWith(const httpTransport& transport, const std::string& gateway,
                                    const std::string& pin, const std::string& token,
                                    const std::string& deviceID) {
  // The ID is escaped as one path segment, so a slash or question mark in it cannot change which
  // path is called.
  return accountRequestWith(transport, gateway, pin, token, "DELETE",
                            "/api/v1/client/account/devices/" + escapePathSegment(deviceID),
                            std::nullopt, nullptr);
}

base::Error detachAccountDevice(const std::string& gateway, const std::string& pin,
                                const std::string& token, const std::string& deviceID) {
  return detachAccountDeviceWith(controlPlaneTransport(), gateway, pin, token, deviceID);
}

base::Result<std::string> changeAccountPasswordWith(
    const httpTransport& transport, const std::string& gateway, const std::string& pin,
    const std::string& token, const std::string& currentPassword, const std::string& newPassword,
    const std::string& confirmPassword) {
  // Declared with the parameter's exact type, so the call reads this object and not a converted
  // temporary, and the loop below clears the strings that were used.
  std::optional<nlohmann::ordered_json> body =
      nlohmann::ordered_json{{"current_password", currentPassword},
                             {"new_password", newPassword},
                             {"confirm_password", confirmPassword}};
  std::string newToken;
  base::Error err =
      accountRequestWith(transport, gateway, pin, token, "POST", "/api/v1/client/account/password",
                         body, [&](const nlohmann::json& doc) {
                           jsonFields f(doc, "password answer");
                           f.text("account_token", newToken);
                           return f.error();
                         });
  // The passwords do not outlive the call.
  for (auto& [key, value] : body->items()) {
    // Assigning the same length writes zeros over the existing characters, whereas clearing the
    // string would only reset its size. It runs before the error check, so failed calls are
    // covered as well.
    if (value.is_string())
      value.get_ref<std::string&>().assign(value.get_ref<std::string&>().size(), '\0');
  }
  if (err) return err;
  return newToken;
}

base::Result<std::string> changeAccountPassword(const std::string& gateway, const std::string& pin,
                                                const std::string& token,
                                                const std::string& currentPassword,
                                                const std::string& newPassword,
                                                const std::string& confirmPassword) {
  return changeAccountPasswordWith(controlPlaneTransport(), gateway, pin, token, currentPassword,
                                   newPassword, confirmPassword);
}

// Reading errors collect in the field reader and are checked once at the end, so a partly filled
// quote is not returned.
base::Result<clientPromoQuote> clientPromoQuoteFromJson(const nlohmann::json& doc) {
  clientPromoQuote q;
  jsonFields f(doc, "promo quote");
  f.text("code", q.Code);
  f.text("plan_id", q.PlanID);
  f.text("plan_name", q.PlanName);
  f.text("kind", q.Kind);
  f.text("kind_label", q.KindLabel);
  f.text("bonus_label", q.BonusLabel);
  f.integer("original_minor", q.OriginalMinor);
  f.integer("discount_minor", q.DiscountMinor);
  f.integer("total_minor", q.TotalMinor);
  f.text("currency", q.Currency);
  f.flag("can_redeem_now", q.CanRedeemNow);
  f.text("message", q.Message);
  if (f.error()) return f.error();
  return q;
}

// Uses the same member names as clientPromoQuoteFromJson; a field added to one has to be added to
// the other, or it is lost when a quote is written and read back. ordered_json keeps the members
// in the order listed.
nlohmann::ordered_json clientPromoQuoteToJson(const clientPromoQuote& q) {
  return nlohmann::ordered_json{{"code", q.Code},
                                {"plan_id", q.PlanID},
                                {"plan_name", q.PlanName},
                                {"kind", q.Kind},
                                {"kind_label", q.KindLabel},
                                {"bonus_label", q.BonusLabel},
                                {"original_minor", q.OriginalMinor},
                                {"discount_minor", q.DiscountMinor},
                                {"total_minor", q.TotalMinor},
                                {"currency", q.Currency},
                                {"can_redeem_now", q.CanRedeemNow},
                                {"message", q.Message}};
}

base::Result<clientPromoQuote> redeemAccountPromoWith(
    const httpTransport& transport, const std::string& gateway, const std::string& pin,
    const std::string& token, const std::string& code, const std::string& requestID) {
  clientPromoQuote quote;
  base::Error err =
      accountRequestWith(transport, gateway, pin, token, "POST", "/api/v1/client/promo/redeem",
                         nlohmann::ordered_json{{"code", code}, {"request_id", requestID}},
                         [&](const nlohmann::json& doc) {
                           auto q = clientPromoQuoteFromJson(doc);
                           if (!q.ok()) return q.error();
                           quote = std::move(*q);
                           return base::Error();
                         });
  if (err) return err;
  return quote;
}

base::Result<clientPromoQuote> redeemAccountPromo(const std::string& gateway,
                                                  const std::string& pin, const std::string& token,
                                                  const std::string& code,
                                                  const std::string& requestID) {
  return redeemAccountPromoWith(controlPlaneTransport(), gateway, pin, token, code, requestID);
}

base::Result<std::string> sendClientDiagnosticsWith(const httpTransport& transport,
                                                    const std::string& gateway,
                                                    const std::string& pin,
                                                    const std::string& token,
                                                    const std::string& logText) {
  std::string id;
  base::Error err = accountRequestWith(
      transport, gateway, pin, token, "POST", "/api/v1/client/diagnostics",
      nlohmann::ordered_json{
          {"platform", "windows"}, {"version", build::kClientVersion}, {"log", logText}},
      [&](const nlohmann::json& doc) {
        jsonFields f(doc, "diagnostics answer");
        f.text("id", id);
        return f.error();
      });
  if (err) return err;
  // An answer without a usable number is a failure even with a success status; this includes a
  // 204, where the decoder does not run. Trimming serves only this test, and the number is
  // returned as received.
  if (base::trimSpace(id).empty()) return base::newError("сервер не вернул номер журнала");
  return id;
}

base::Result<std::string> sendClientDiagnostics(const std::string& gateway, const std::string& pin,
                                                const std::string& token,
                                                const std::string& logText) {
  return sendClientDiagnosticsWith(controlPlaneTransport(), gateway, pin, token, logText);
}

base::Result<std::string> newPromoRequestID() {
  // 18 is a multiple of 3, so the bytes form six whole groups of four characters and no padding is
  // needed. Another size must stay a multiple of 3, or the loop would read past the end.
  unsigned char raw[18];
  // RAND_bytes returns 1 only on success; any other result ends in an error, so no ID is built
  // from unfilled bytes.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::errorf("crypto/rand: %s", ERR_error_string(ERR_get_error(), nullptr));
  }
  // The order is the URL-safe Base64 one, with '-' at 62 and '_' at 63. The mask of 63 keeps the
  // index off the terminating null.
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof raw; i += 3) {
    // Three bytes become 24 bits, read as four groups of six from the top: 1, 2, 3 give 0x010203,
    // the indexes 0, 16, 8, 3 and the text "AQID".
    uint32_t v = (uint32_t(raw[i]) << 16) | (uint32_t(raw[i + 1]) << 8) | raw[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  return out;
}

}  // namespace tessaline
