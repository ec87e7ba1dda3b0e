#include <gtest/gtest.h>

#include <cstring>

#include "platform/wg/cookie.h"
#include "platform/wg/noise.h"

namespace wg {
namespace {

struct HandshakeSide {
  Identity id;
  Handshake hs;
  CookieGenerator cookies;
  CookieChecker checker;
};

struct HandshakePair {
  HandshakeSide a, b;  // a initiates
  HandshakePair(Key psk = {}) {
    a.id.assign(generatePrivateKey());
    b.id.assign(generatePrivateKey());
    a.hs.setRemote(a.id, b.id.pub);
    b.hs.setRemote(b.id, a.id.pub);
    a.hs.presharedKey = psk;
    b.hs.presharedKey = psk;
    a.cookies.init(b.id.pub);
    b.cookies.init(a.id.pub);
    a.checker.init(a.id.pub);
    b.checker.init(b.id.pub);
  }
};

TEST(Handshake, BothSidesDeriveMatchingKeys) {
  HandshakePair p;
  auto t = Clock::now();
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(createInitiation(p.a.id, p.a.hs, 0x11111111, kInitiationType, init));
  p.a.cookies.addMacs(MutBytes(init, sizeof init), t);
  ASSERT_TRUE(p.b.checker.checkMac1(Bytes(init, sizeof init)));

  ConsumedInitiation c;
  ASSERT_TRUE(consumeInitiation(p.b.id, init, c));
  EXPECT_EQ(c.remoteStatic, p.a.id.pub);
  EXPECT_EQ(c.senderIndex, 0x11111111u);
  ASSERT_TRUE(acceptInitiation(p.b.hs, c));

  uint8_t resp[kResponseSize];
  ASSERT_TRUE(createResponse(p.b.hs, 0x22222222, kResponseType, resp));
  p.b.cookies.addMacs(MutBytes(resp, sizeof resp), t);
  ASSERT_TRUE(p.a.checker.checkMac1(Bytes(resp, sizeof resp)));
  Keypair kb;
  deriveKeypair(p.b.hs, false, kb, t);

  ASSERT_TRUE(consumeResponse(p.a.id, p.a.hs, resp));
  Keypair ka;
  deriveKeypair(p.a.hs, true, ka, t);

  EXPECT_EQ(ka.sendKey, kb.recvKey);
  EXPECT_EQ(ka.recvKey, kb.sendKey);
  EXPECT_NE(ka.sendKey, ka.recvKey);
  EXPECT_EQ(ka.remoteIndex, 0x22222222u);
  EXPECT_EQ(kb.remoteIndex, 0x11111111u);
  // The handshake secrets are gone once the keys exist.
  EXPECT_TRUE(isZero(p.a.hs.chainKey));
  EXPECT_TRUE(isZero(p.b.hs.localEphemeral));

  // A transport message from a to b.
  uint8_t msg[64] = {}, out[64];
  std::memcpy(msg, "hello", 5);
  uint8_t sealed[80];
  ASSERT_TRUE(threadAead().seal(ka.sendKey, 0, Bytes(msg, 16), Bytes(), sealed));
  ASSERT_TRUE(threadAead().open(kb.recvKey, 0, Bytes(sealed, 32), Bytes(), out));
  EXPECT_EQ(std::memcmp(out, "hello", 5), 0);
}

TEST(Handshake, RefusesReplayTamperAndWrongKeys) {
  // A replayed initiation carries an old timestamp.
  {
    HandshakePair p;
    uint8_t init[kInitiationSize];
    ASSERT_TRUE(createInitiation(p.a.id, p.a.hs, 1, kInitiationType, init));
    ConsumedInitiation c1, c2;
    ASSERT_TRUE(consumeInitiation(p.b.id, init, c1));
    ASSERT_TRUE(acceptInitiation(p.b.hs, c1));
    ASSERT_TRUE(consumeInitiation(p.b.id, init, c2));
    EXPECT_FALSE(acceptInitiation(p.b.hs, c2));
  }
  // Any flipped byte of the sealed parts fails.
  for (size_t at : {size_t(8), size_t(45), size_t(100)}) {
    HandshakePair p;
    uint8_t init[kInitiationSize];
    ASSERT_TRUE(createInitiation(p.a.id, p.a.hs, 1, kInitiationType, init));
    init[at] ^= 0x40;
    ConsumedInitiation c;
    bool ok = consumeInitiation(p.b.id, init, c) && acceptInitiation(p.b.hs, c);
    EXPECT_FALSE(ok) << at;
  }
  // Different preshared keys: the initiator refuses the response.
  {
    HandshakePair p;
    p.b.hs.presharedKey[0] = 1;
    uint8_t init[kInitiationSize], resp[kResponseSize];
    ASSERT_TRUE(createInitiation(p.a.id, p.a.hs, 1, kInitiationType, init));
    ConsumedInitiation c;
    ASSERT_TRUE(consumeInitiation(p.b.id, init, c));
    ASSERT_TRUE(acceptInitiation(p.b.hs, c));
    ASSERT_TRUE(createResponse(p.b.hs, 2, kResponseType, resp));
    EXPECT_FALSE(consumeResponse(p.a.id, p.a.hs, resp));
  }
  // A stranger's initiation names a key the responder does not know.
  {
    HandshakePair p, q;
    uint8_t init[kInitiationSize];
    ASSERT_TRUE(createInitiation(q.a.id, q.a.hs, 1, kInitiationType, init));
    ConsumedInitiation c;
    EXPECT_FALSE(consumeInitiation(p.b.id, init, c));
  }
}

TEST(Cookie, ReplyUnderLoadGivesWorkingMac2) {
  HandshakePair p;
  auto t = Clock::now();
  uint8_t src[6] = {10, 0, 0, 1, 0x30, 0x39};
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(createInitiation(p.a.id, p.a.hs, 7, kInitiationType, init));
  p.a.cookies.addMacs(MutBytes(init, sizeof init), t);
  EXPECT_TRUE(p.b.checker.checkMac1(Bytes(init, sizeof init)));
  EXPECT_FALSE(p.b.checker.checkMac2(Bytes(init, sizeof init), Bytes(src, 6), t));

  uint8_t reply[kCookieSize];
  p.b.checker.createReply(Bytes(init, sizeof init), Bytes(src, 6), kCookieType, reply, t);
  EXPECT_EQ(getU32(reply + 4), 7u);
  ASSERT_TRUE(p.a.cookies.consumeReply(reply, t));
  // The same reply cannot be taken twice.
  EXPECT_FALSE(p.a.cookies.consumeReply(reply, t));

  ASSERT_TRUE(createInitiation(p.a.id, p.a.hs, 8, kInitiationType, init));
  p.a.cookies.addMacs(MutBytes(init, sizeof init), t);
  EXPECT_TRUE(p.b.checker.checkMac2(Bytes(init, sizeof init), Bytes(src, 6), t));
  // The cookie is bound to the source address.
  uint8_t other[6] = {10, 0, 0, 2, 0x30, 0x39};
  EXPECT_FALSE(p.b.checker.checkMac2(Bytes(init, sizeof init), Bytes(other, 6), t));
  // A message for another responder fails mac1.
  HandshakePair q;
  EXPECT_FALSE(q.b.checker.checkMac1(Bytes(init, sizeof init)));
}

}  // namespace
}  // namespace wg
