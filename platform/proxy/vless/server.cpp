/*
 * Reads one VLESS request from a connection, admits it if its user id, flow and command all pass,
 * and wraps the connection into the payload stream. A refusal writes nothing to the client; conn,
 * owned here, goes away with the error.
 */
#include "platform/proxy/vless/server.h"

#include "base/format.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/vless/header.h"
#include "platform/proxy/vless/vision_stream.h"
#include "platform/proxy/vless/vless_stream.h"

namespace tessaline::proxy::vless {

base::Result<Accepted> acceptRequest(std::unique_ptr<Stream> conn, std::span<const User> users,
                                     RandomFill random) {
  auto r = readRequest([&](std::span<uint8_t> b) { return readFull(*conn, b); });
  if (!r) return r.error();
  const User* user = nullptr;
  // With duplicate ids the last entry wins, as the loop does not stop at a match.
  for (const User& u : users)
    if (u.id == r->user) user = &u;
  // The id is a credential: errors never show it.
  if (!user) return base::newError("vless: unknown user");
  // An exact match both ways: a user without a flow may not ask for one.
  if (r->flow != user->flow)
    return base::errorf("vless: flow %q requested, the user's is %q", r->flow, user->flow);
  if (r->command != kCommandTcp)
    return base::errorf("vless: command %d is not served", int(r->command));
  std::unique_ptr<Stream> s = std::make_unique<ServerStream>(std::move(conn));
  if (user->flow == kFlowVision)
    s = std::make_unique<VisionStream>(std::move(s), user->id, std::move(random));
  return Accepted{r->target, std::move(s)};
}

}  // namespace tessaline::proxy::vless
