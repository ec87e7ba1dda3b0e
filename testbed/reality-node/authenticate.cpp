#include "testbed/reality-node/authenticate.h"

#include <algorithm>

#include "base/format.h"

namespace realitynode {

base::Result<reality::key32> authenticate(const tessaline::proxy::tls13::clientHelloInfo& hello,
                                          const authConfig& config, uint32_t nowUnix) {
  const auto& names = config.serverNames;
  if (std::find(names.begin(), names.end(), hello.serverName) == names.end())
    return base::errorf("server name %q is not served", hello.serverName);
  if (!hello.x25519Share || hello.x25519Share->size() != 32)
    return base::newError("no X25519 key share");
  if (hello.sessionId.size() != reality::sessionIdLength ||
      hello.sessionIdOffset + reality::sessionIdLength > hello.raw.size())
    return base::newError("the session id is not 32 bytes");
  reality::key32 share{};
  std::copy(hello.x25519Share->begin(), hello.x25519Share->end(), share.begin());
  auto key = reality::deriveAuthKey(config.privateKey, share, hello.random);
  if (!key) return key.error();
  std::vector<uint8_t> zeroed = hello.raw;
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(hello.sessionIdOffset),
              reality::sessionIdLength, 0);
  std::array<uint8_t, reality::sessionIdLength> sid{};
  std::copy(hello.sessionId.begin(), hello.sessionId.end(), sid.begin());
  auto plain = reality::openSessionId(*key, hello.random, zeroed, sid);
  if (!plain) return plain.error();
  const auto& ids = config.shortIds;
  if (std::find(ids.begin(), ids.end(), plain->shortId) == ids.end())
    return base::newError("the short id is not known");
  const int64_t skew = int64_t(nowUnix) - int64_t(plain->unixTime);
  if (skew > config.maxSkewSeconds || -skew > config.maxSkewSeconds)
    return base::errorf("the client's clock is %d s off, more than %d s", skew,
                        config.maxSkewSeconds);
  return *key;
}

}  // namespace realitynode
