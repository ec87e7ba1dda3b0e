// Authenticated calls of the account service: the common request, the
// mapping of error answers to error values and the account calls on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

// Gateway, certificate pin and account token of one account call.
struct accountConnection {
  std::string gateway;
  std::string fingerprint;  // empty: public chain verification
  std::string token;
};

// What the window knows: its server list (in display order) and the stored
// sign-in answer. The connection carries the trust decision of the sign-in
// so that every later call verifies the service the way the sign-in did.
base::Result<accountConnection> accountConnectionOf(const std::vector<serverConfig>& servers,
                                                    const loginResponse& accountResponse,
                                                    const std::string& gateway,
                                                    const std::string& fingerprint);

struct clientPromoQuote {
  std::string Code;
  std::string PlanID;
  std::string PlanName;
  std::string Kind;
  std::string KindLabel;
  std::string BonusLabel;
  int64_t OriginalMinor = 0;
  int64_t DiscountMinor = 0;
  int64_t TotalMinor = 0;
  std::string Currency;
  bool CanRedeemNow = false;
  std::string Message;

  bool operator==(const clientPromoQuote&) const = default;
};

// Fills a record from a decoded answer; a failure is the decode error.
using answerDecoder = std::function<base::Error(const nlohmann::json& doc)>;

// One authenticated call: the body (when given) is sent as JSON and a 2xx
// answer other than 204 is decoded by the decoder (when given).
base::Error accountRequestWith(const httpTransport& transport, const std::string& gateway,
                               const std::string& pin, const std::string& token,
                               const std::string& method, const std::string& path,
                               const std::optional<nlohmann::ordered_json>& request,
                               const answerDecoder& answer);
base::Error accountRequest(const std::string& gateway, const std::string& pin,
                           const std::string& token, const std::string& method,
                           const std::string& path,
                           const std::optional<nlohmann::ordered_json>& request,
                           const answerDecoder& answer);

// errAccountSessionRevoked, errAccountSessionExpired or nil.
base::Error accountSessionResponseError(int status, const httpHeaders& headers,
                                        std::string_view body);
std::string clientAPIErrorMessage(std::string_view body, int status);

base::Result<loginResponse> refreshClientSessionWith(const httpTransport& transport,
                                                     const std::string& gateway,
                                                     const std::string& pin,
                                                     const std::string& token,
                                                     const std::string& configRevision);
base::Result<loginResponse> refreshClientSession(const std::string& gateway, const std::string& pin,
                                                 const std::string& token,
                                                 const std::string& configRevision);

// Long poll: nil when the service ended it with 204; cancelling ctx ends it
// at once with the transport's error.
base::Error watchClientSessionWith(const httpTransport& transport, const base::ContextPtr& ctx,
                                   const std::string& gateway, const std::string& pin,
                                   const std::string& token);
base::Error watchClientSession(const base::ContextPtr& ctx, const std::string& gateway,
                               const std::string& pin, const std::string& token);

// The automatic connection's proof that the stored session is still valid.
base::Error checkClientSession(const std::string& gateway, const std::string& pin,
                               const std::string& token);

base::Error detachAccountDeviceWith(const httpTransport& transport, const std::string& gateway,
                                    const std::string& pin, const std::string& token,
                                    const std::string& deviceID);
base::Error detachAccountDevice(const std::string& gateway, const std::string& pin,
                                const std::string& token, const std::string& deviceID);

// The new account token (empty when the answer has none).
base::Result<std::string> changeAccountPasswordWith(
    const httpTransport& transport, const std::string& gateway, const std::string& pin,
    const std::string& token, const std::string& currentPassword, const std::string& newPassword,
    const std::string& confirmPassword);
base::Result<std::string> changeAccountPassword(const std::string& gateway, const std::string& pin,
                                                const std::string& token,
                                                const std::string& currentPassword,
                                                const std::string& newPassword,
                                                const std::string& confirmPassword);

base::Result<clientPromoQuote> redeemAccountPromoWith(
    const httpTransport& transport, const std::string& gateway, const std::string& pin,
    const std::string& token, const std::string& code, const std::string& requestID);
base::Result<clientPromoQuote> redeemAccountPromo(const std::string& gateway,
                                                  const std::string& pin, const std::string& token,
                                                  const std::string& code,
                                                  const std::string& requestID);

// The upload's number as the service sent it.
base::Result<std::string> sendClientDiagnosticsWith(const httpTransport& transport,
                                                    const std::string& gateway,
                                                    const std::string& pin,
                                                    const std::string& token,
                                                    const std::string& logText);
base::Result<std::string> sendClientDiagnostics(const std::string& gateway, const std::string& pin,
                                                const std::string& token,
                                                const std::string& logText);

// 24 characters of unpadded URL-safe Base64 over 18 random bytes.
base::Result<std::string> newPromoRequestID();

base::Result<clientPromoQuote> clientPromoQuoteFromJson(const nlohmann::json& doc);
nlohmann::ordered_json clientPromoQuoteToJson(const clientPromoQuote& quote);

}  // namespace tessaline
