/*
 * Table-driven checks of reading a transport from text, writing it back, and settling the
 * transport of a worker configuration. Each input goes through the real functions and is compared
 * with the expected kind or the exact error text.
 */
#include "vpn/client/cmd/tessaline/common/transport.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"

#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"

namespace {

using namespace tessaline;

TEST(Transport, EverySpellingReadsOnceAndWritesBackItsStoredName) {
  struct row {
    const char* text;
    transportKind want;
    const char* stored;
  };
  const row rows[] = {
      {"amneziawg", transportKind::amneziaWG, "amneziawg"},
      {" AWG ", transportKind::amneziaWG, "amneziawg"},
      {"amneziawg_2", transportKind::amneziaWG, "amneziawg"},
      {"reality_direct", transportKind::realityDirect, "reality_direct"},
      {"VLESS", transportKind::realityDirect, "reality_direct"},
      {"vless_reality", transportKind::realityDirect, "reality_direct"},
      {"hysteria2", transportKind::hysteria2, "hysteria2"},
      {"Hy2", transportKind::hysteria2, "hysteria2"},
  };
  for (const row& r : rows) {
    auto got = parseTransport(r.text);
    ASSERT_TRUE(got.ok()) << r.text;
    EXPECT_EQ(*got, r.want) << r.text;
    EXPECT_EQ(transportName(*got), r.stored) << r.text;
    // The written name must itself be readable: "Hy2" reads as hysteria2, is written as
    // "hysteria2", and that text has to give the same kind again.
    auto again = parseTransport(transportName(*got));
    ASSERT_TRUE(again.ok()) << r.text;
    EXPECT_EQ(*again, r.want) << r.text;
  }
}

TEST(Transport, UnknownTextIsAnErrorNamingIt) {
  for (const char* text : {"", "auto", "carrier-pigeon", "wireguard"}) {
    auto got = parseTransport(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), base::sprintf("unknown transport %q", text));
  }
}

TEST(Transport, WorkerConfigurationNamesOrImpliesItsTransport) {
  struct row {
    const char* transport;
    bool useReality;
    const char* hysteria;
    std::optional<transportKind> want;
  };
  // With an empty Transport the other fields decide: UseReality wins over a Hysteria endpoint, and
  // the endpoint wins over the amneziaWG default. A named transport overrides both, so "HY2" with
  // UseReality set stays hysteria2. An unknown name is an error, not a fall back to the other
  // fields.
  const row rows[] = {
      {"", false, "", transportKind::amneziaWG},
      {"", true, "hy.example:443", transportKind::realityDirect},
      {"", false, "hy.example:443", transportKind::hysteria2},
      {"HY2", true, "", transportKind::hysteria2},
      {"auto", false, "", std::nullopt},
      {"carrier-pigeon", true, "hy.example:443", std::nullopt},
  };
  for (const row& r : rows) {
    workerConfig c;
    c.Transport = r.transport;
    c.UseReality = r.useReality;
    c.HysteriaEndpoint = r.hysteria;
    auto got = workerTransport(c);
    EXPECT_EQ(got.ok(), r.want.has_value()) << r.transport;
    if (got.ok() && r.want) {
      EXPECT_EQ(*got, *r.want) << r.transport;
    } else if (!got.ok()) {
      EXPECT_EQ(got.error().message(), base::sprintf("unknown transport %q", r.transport));
    }
  }
}

}  // namespace
