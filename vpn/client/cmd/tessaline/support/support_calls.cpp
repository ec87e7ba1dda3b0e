/*
 * Sends the support calls to the gateway with a bearer token and turns the JSON answers into
 * records. The list call builds its own request, because it needs the ETag exchange, a separate
 * meaning for 304 and its own body limit. The other calls go through accountRequestWith, where a
 * callback decodes the answer into a local that is returned only when no error came back. Each
 * plain form hands controlPlaneTransport() to its "With" twin, which holds the logic. Nothing is
 * kept between calls, so the caller must store the etag and pass it back.
 */
#include "vpn/client/cmd/tessaline/support/support_calls.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {
namespace {

constexpr const char* kSupportPath = "/api/v1/client/support";
// Bounds only the part of a failed list answer that is searched for an error message; the body
// itself may have arrived far larger, up to the list limit.
constexpr size_t kErrorBodyLimit = 4096;
// A list of a few hundred tickets with long excerpts stays far below this;
// a service that sends more is broken or hostile, and the client would hold
// it in memory several times over (cache, waiters, dialogs).
constexpr size_t kListBodyLimit = 4u << 20;

// The ID becomes a single path segment below the collection path, so it is escaped rather than
// appended raw; a slash inside an ID would otherwise address another resource.
std::string ticketPath(const std::string& ticketID) {
  return std::string(kSupportPath) + "/" + escapePathSegment(ticketID);
}

// Every started group of 3 bytes gives 4 characters, so 4 bytes need 4 * ((4 + 2) / 3) = 8,
// padding included. EVP_EncodeBlock also writes a terminating NUL after them, which lands on the
// string's own terminator and needs no extra room. Empty input gives an empty string.
std::string standardBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length excludes the NUL. Clamping at 0 keeps a negative result from turning into
  // a huge size_t in resize.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// The list answer of 300 or above, mapped as every account call maps it.
base::Error listErrorAnswer(const httpTransportResponse& resp) {
  std::string_view body(resp.body);
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  // The session check comes first, so an answer it recognises keeps its specific error; only the
  // rest fall through to the general message built from body and status.
  if (base::Error session = accountSessionResponseError(resp.status, resp.headers, body)) {
    return session;
  }
  return base::newError(clientAPIErrorMessage(body, resp.status));
}

// Shared by the thread fetch, the reply and the resolution answer, since all three are answered
// with the whole thread. The callback writes into the local thread by reference, and a decoding
// error it returns is reported through accountRequestWith like a failed request.
base::Result<supportTicketThread> threadCall(const httpTransport& transport,
                                             const std::string& gateway,
                                             const std::string& fingerprint,
                                             const std::string& token, const std::string& method,
                                             const std::string& ticketID,
                                             const std::optional<nlohmann::ordered_json>& body) {
  supportTicketThread thread;
  base::Error err = accountRequestWith(transport, gateway, fingerprint, token, method,
                                       ticketPath(ticketID), body, [&](const nlohmann::json& doc) {
                                         auto t = supportTicketThreadFromJson(doc);
                                         if (!t.ok()) return t.error();
                                         thread = std::move(*t);
                                         return base::Error();
                                       });
  if (err) return err;
  return thread;
}

}  // namespace

base::Result<supportTicketList> fetchSupportTicketsConditionalWith(const httpTransport& transport,
                                                                   const std::string& gateway,
                                                                   const std::string& fingerprint,
                                                                   const std::string& token,
                                                                   const std::string& etag) {
  httpTransportRequest req;
  req.method = "GET";
  req.url = "https://" + gateway + kSupportPath;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  // The first load, with a blank etag, must go out unconditionally: a 304 carries no tickets and
  // the caller would have nothing to show. The blank test trims, but the header carries the etag
  // exactly as given.
  if (!base::trimSpace(etag).empty()) req.headers.emplace_back("If-None-Match", etag);
  req.timeout = std::chrono::seconds(10);
  // The extra byte tells a body that just fits from one that was cut off: 4194304 bytes pass the
  // size check below, while a longer body read up to 4194305 bytes fails it. With the bare limit,
  // a truncated list would look like a complete one.
  req.maxBody = kListBodyLimit + 1;
  auto sent = transport(fingerprint, req);
  // Blanks the request's copy of the token as soon as the transport returns, ahead of the error
  // check so that a failed send is covered too. It relies on Authorization being the first header;
  // putting another one in front would wipe the wrong value.
  std::fill(req.headers.front().second.begin(), req.headers.front().second.end(), '\0');
  if (!sent.ok()) return base::errorf("не удалось связаться со шлюзом: %w", sent.error());
  const httpTransportResponse& resp = *sent;

  supportTicketList out;
  out.etag = std::string(base::trimSpace(headerValue(resp.headers, "ETag")));
  // Must be tested before the check for 300 and above, which would otherwise report an unchanged
  // list as an error.
  if (resp.status == 304) {
    out.notModified = true;
    // Keeps the etag that was sent, so a caller that stores the returned one can still make its
    // next request conditional.
    if (out.etag.empty()) out.etag = etag;
    return out;
  }
  // Status is judged before readError, so a refusal whose body broke off midway is still reported
  // as that refusal and not as a malformed answer.
  if (resp.status >= 300) return listErrorAnswer(resp);
  if (resp.readError) return base::errorf("сервер прислал некорректный ответ: %w", resp.readError);
  // Checked before parsing, so an oversized body is never expanded into a JSON document.
  if (resp.body.size() > kListBodyLimit) {
    return base::newError("сервер прислал слишком большой ответ");
  }
  auto doc = parseJSONDocument(resp.body, jsonTrailing::allowed);
  if (!doc.ok()) return base::errorf("сервер прислал некорректный ответ: %w", doc.error());
  auto tickets = supportTicketListFromJson(*doc);
  if (!tickets.ok()) return base::errorf("сервер прислал некорректный ответ: %w", tickets.error());
  out.tickets = std::move(*tickets);
  return out;
}

base::Result<supportTicketList> fetchSupportTicketsConditional(const std::string& gateway,
                                                               const std::string& fingerprint,
                                                               const std::string& token,
                                                               const std::string& etag) {
  return fetchSupportTicketsConditionalWith(controlPlaneTransport(), gateway, fingerprint, token,
                                            etag);
}

base::Result<supportTicketThread> fetchSupportThreadWith(const httpTransport& transport,
                                                         const std::string& gateway,
                                                         const std::string& fingerprint,
                                                         const std::string& token,
                                                         const std::string& ticketID) {
  return threadCall(transport, gateway, fingerprint, token, "GET", ticketID, std::nullopt);
}

base::Result<supportTicketThread> fetchSupportThread(const std::string& gateway,
                                                     const std::string& fingerprint,
                                                     const std::string& token,
                                                     const std::string& ticketID) {
  return fetchSupportThreadWith(controlPlaneTransport(), gateway, fingerprint, token, ticketID);
}

base::Result<supportTicketThread> replySupportTicketWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& ticketID, const std::string& text) {
  return threadCall(transport, gateway, fingerprint, token, "POST", ticketID,
                    nlohmann::ordered_json{{"message", text}});
}

base::Result<supportTicketThread> replySupportTicket(const std::string& gateway,
                                                     const std::string& fingerprint,
                                                     const std::string& token,
                                                     const std::string& ticketID,
                                                     const std::string& text) {
  return replySupportTicketWith(controlPlaneTransport(), gateway, fingerprint, token, ticketID,
                                text);
}

base::Result<supportTicketThread> confirmSupportResolutionWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& ticketID, bool resolved) {
  // A reply and a resolution answer use the same method and path; only the member name, "message"
  // or "resolution", tells them apart. The flag travels as the text "yes" or "no", not as a JSON
  // boolean.
  return threadCall(transport, gateway, fingerprint, token, "POST", ticketID,
                    nlohmann::ordered_json{{"resolution", resolved ? "yes" : "no"}});
}

base::Result<supportTicketThread> confirmSupportResolution(const std::string& gateway,
                                                           const std::string& fingerprint,
                                                           const std::string& token,
                                                           const std::string& ticketID,
                                                           bool resolved) {
  return confirmSupportResolutionWith(controlPlaneTransport(), gateway, fingerprint, token,
                                      ticketID, resolved);
}

nlohmann::ordered_json supportTicketCreateBody(const std::string& providerIP,
                                               const std::optional<supportScreenshot>& screenshot,
                                               const std::string& description,
                                               const std::string& log) {
  // Only the provider address is trimmed; the description and the log go out exactly as the caller
  // gave them.
  nlohmann::ordered_json body{{"platform", "windows"},
                              {"provider_ip", std::string(base::trimSpace(providerIP))},
                              {"description", description},
                              {"version", build::kClientVersion},
                              {"log", log}};
  // The three members are added together or not at all. The image has to be encoded because JSON
  // strings must be valid UTF-8, which raw PNG or JPEG bytes are not; encoding adds a third, so 3
  // MiB becomes 4 MiB of text.
  if (screenshot) {
    body["screenshot_name"] = screenshot->Name;
    body["screenshot_type"] = screenshot->MIMEType;
    body["screenshot_base64"] = standardBase64(screenshot->Bytes);
  }
  return body;
}

// Posts to the collection path, without a ticket ID, and reads back just the ID and number of the
// new ticket.
base::Result<supportTicketReceipt> sendSupportTicketWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& providerIP,
    const std::optional<supportScreenshot>& screenshot, const std::string& description,
    const std::string& log) {
  supportTicketReceipt receipt;
  base::Error err =
      accountRequestWith(transport, gateway, fingerprint, token, "POST", kSupportPath,
                         supportTicketCreateBody(providerIP, screenshot, description, log),
                         [&](const nlohmann::json& doc) {
                           jsonFields f(doc, "support receipt");
                           f.text("id", receipt.ID);
                           f.text("number", receipt.Number);
                           return f.error();
                         });
  if (err) return err;
  // An answer without an "id" member decodes without error and leaves the ID empty, so it has to
  // be caught here. The order matters as well: once the ID is known not to be blank, it can stand
  // in for a missing number, so ID "a7" with number " " yields number "a7".
  if (base::trimSpace(receipt.ID).empty()) return base::newError("сервер не вернул номер заявки");
  if (base::trimSpace(receipt.Number).empty()) receipt.Number = receipt.ID;
  return receipt;
}

base::Result<supportTicketReceipt> sendSupportTicket(
    const std::string& gateway, const std::string& fingerprint, const std::string& token,
    const std::string& providerIP, const std::optional<supportScreenshot>& screenshot,
    const std::string& description, const std::string& log) {
  return sendSupportTicketWith(controlPlaneTransport(), gateway, fingerprint, token, providerIP,
                               screenshot, description, log);
}

}  // namespace tessaline
