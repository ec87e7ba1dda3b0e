/*
 * Keeps one request id per promo code and account generation until an answer settles it.
 * promoRequestIDFor hands out the id, the wrapped transport records what came back,
 * promoAnswerSettles judges that record, and settlePromoRequest drops the id if the matter is
 * decided.
 */
#include "vpn/client/cmd/tessaline/dialogs/promo_request.h"

#include <utility>

namespace tessaline {

base::Result<std::string> promoRequestIDFor(pendingPromoRequest& keep, uint64_t generation,
                                            const std::string& code,
                                            const promoRequestIDSource& draw) {
  if (!keep.requestID.empty() && keep.generation == generation && keep.code == code) {
    return keep.requestID;
  }
  auto id = draw();
  if (!id.ok()) return id.error();
  keep = pendingPromoRequest{generation, code, *id};
  return *id;
}

void settlePromoRequest(pendingPromoRequest& keep, const std::string& requestID, bool settled) {
  // The id is compared so that a late answer to an earlier request can't erase a newer one.
  if (settled && keep.requestID == requestID) keep = pendingPromoRequest{};
}

httpTransport observingPromoAnswer(httpTransport inner, std::shared_ptr<promoAnswerSeen> seen) {
  return [inner = std::move(inner), seen = std::move(seen)](
             const std::string& pin,
             const httpTransportRequest& request) -> base::Result<httpTransportResponse> {
    auto answer = inner(pin, request);
    if (answer.ok()) {
      seen->answered = true;
      seen->status = answer->status;
      seen->complete = !answer->readError;
    }
    return answer;
  };
}

bool promoAnswerSettles(const promoAnswerSeen& seen, bool redeemed) {
  // A 404 read in full settles, a 503 doesn't.
  if (!seen.answered || !seen.complete || seen.status >= 500) return false;
  return redeemed || seen.status >= 300;
}

}  // namespace tessaline
