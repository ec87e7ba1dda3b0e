// The request id of a promo redemption. The service applies a code at most
// once per id; an answer lost on the way leaves the user not knowing whether
// the code was applied, so a retry of the same code must carry the same id
// until an answer settles the request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

using promoRequestIDSource = std::function<base::Result<std::string>()>;

// The kept id when it was drawn for this code under this account generation;
// otherwise a new one from draw, which is kept from then on.
base::Result<std::string> promoRequestIDFor(pendingPromoRequest& keep, uint64_t generation,
                                            const std::string& code,
                                            const promoRequestIDSource& draw);
// After an answer: one that settled the request forgets its id.
void settlePromoRequest(pendingPromoRequest& keep, const std::string& requestID, bool settled);

// What came back from the service for one redemption.
struct promoAnswerSeen {
  bool answered = false;  // a status line arrived
  int status = 0;
  bool complete = false;  // and its body was read to the end
};
// The transport with what it received noted in seen.
httpTransport observingPromoAnswer(httpTransport inner, std::shared_ptr<promoAnswerSeen> seen);
// A complete refusal below 500, or a quote that decoded: the service has
// decided. No answer, a server failure or a garbled success may hide an
// applied code.
bool promoAnswerSettles(const promoAnswerSeen& seen, bool redeemed);

}  // namespace tessaline
