/*
 * Checks how a tunnel device is set up, without a real adapter: the key=value text for an
 * AmneziaWG or WireGuard device, key decoding, endpoint screening, address formatting, the Wintun
 * image digest, the network bind and the physical interface name. The text tests start from one
 * valid set of fields, alter a fresh copy and compare the text or the error, so a refusal can be
 * put down to that change. The last two tests use fixtures: one reads back the log, the other puts
 * an in-memory network behind the IP Helper calls, and that network has to outlive the
 * replacement.
 */
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "fake_network.h"
#include "platform/wg/bind.h"
#include "test_env.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace {

using namespace tessaline;
using nctest::ip;

// The bytes 0x00 to 0x1f in order, so a swapped or dropped byte shows in the hex. 32 bytes take 44
// base64 characters, the last of them padding.
const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* kPrivHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The bytes 0x64 to 0x83, none of which occur in the private key, so mixing up the two keys cannot
// go unnoticed.
const char* kPub = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
const char* kPubHex = "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";

// This baseline has to stay valid, because the refusal tests change one field of it and blame the
// error on that field.
workerConfig awgFields() {
  workerConfig f;
  f.WGPrivateKey = kPriv;
  f.AmneziaWGServerPublicKey = kPub;
  f.WGServerPublicKey = kPub;
  f.AmneziaWGEndpoint = "203.0.113.7:51820";
  f.AmneziaWG.JunkCount = 4;
  f.AmneziaWG.JunkMin = 40;
  f.AmneziaWG.JunkMax = 70;
  f.AmneziaWG.S1 = 0;
  f.AmneziaWG.S2 = 15;
  f.AmneziaWG.S3 = 0;
  f.AmneziaWG.S4 = 0;
  f.AmneziaWG.H1 = "";
  f.AmneziaWG.H2 = "1000-2000";
  f.AmneziaWG.H3 = "3";
  f.AmneziaWG.H4 = "4";
  // I2 is blank and gets no line, while I3 is written with its outer blanks kept: trimming decides
  // whether a value is present but does not alter what is written.
  f.AmneziaWG.I2 = "   ";
  f.AmneziaWG.I3 = " <b 0xf6ab3267fa> ";
  // The trailing comma leaves an empty last entry, which must not become an allowed_ip line.
  f.AllowedIPs = "0.0.0.0/0, ::/0,";
  return f;
}

// The whole text is compared because order carries meaning: device settings come first, public_key
// opens the peer, and the lines after it belong to that peer.
TEST(DeviceConfigText, AmneziaWGTextHasEveryLineInOrder) {
  auto text = buildAmneziaWGUAPIConfig(awgFields());
  ASSERT_TRUE(text.ok()) << text.error().message();
  std::string want = std::string("private_key=") + kPrivHex +
                     "\n"
                     "jc=4\njmin=40\njmax=70\ns1=0\ns2=15\ns3=0\ns4=0\n"
                     "h1=\nh2=1000-2000\nh3=3\nh4=4\n"
                     "i3= <b 0xf6ab3267fa> \n"
                     "public_key=" +
                     kPubHex +
                     "\n"
                     "protocol_version=1\n"
                     "endpoint=203.0.113.7:51820\n"
                     "persistent_keepalive_interval=25\n"
                     "allowed_ip=0.0.0.0/0\n"
                     "allowed_ip=::/0\n";
  EXPECT_EQ(*text, want);
}

TEST(DeviceConfigText, WireGuardTextHasNoAmneziaKeys) {
  auto text = buildWireGuardUAPIConfig("127.0.0.1:40000", awgFields());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, std::string("private_key=") + kPrivHex + "\npublic_key=" + kPubHex +
                       "\nendpoint=127.0.0.1:40000\npersistent_keepalive_interval=25\n"
                       "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(DeviceConfigText, KeyErrorsComeBeforeAnyLine) {
  struct tc {
    const char* name;
    std::function<void(workerConfig&)> change;
    const char* want;
  };
  // AAAA is well-formed base64 but yields 3 bytes, so it fails on length; %%%% already fails in
  // the decoder, at offset 0.
  const tc cases[] = {
      {"private key", [](workerConfig& f) { f.WGPrivateKey = "AAAA"; },
       "некорректный приватный ключ AmneziaWG: ожидалось 32 байта, получено 3"},
      {"server key", [](workerConfig& f) { f.AmneziaWGServerPublicKey = "%%%%"; },
       "некорректный публичный ключ сервера AmneziaWG: illegal base64 data at input byte 0"},
      {"no endpoint", [](workerConfig& f) { f.AmneziaWGEndpoint = ""; },
       "сервер не выдал endpoint AmneziaWG"},
  };
  for (const auto& c : cases) {
    workerConfig f = awgFields();
    c.change(f);
    auto text = buildAmneziaWGUAPIConfig(f);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().message(), c.want) << c.name;
  }
}

// Values from the service must never be able to add configuration keys.
TEST(DeviceConfigText, ControlCharactersAndBadEndpointsAreRefused) {
  struct tc {
    const char* name;
    std::function<void(workerConfig&)> change;
    // Has to occur in the message: the key name that tells which value was refused.
    const char* wantPart;
  };
  // The format has one key=value per line, so a line feed inside H1 would make the rest of it read
  // as a second private_key line. CR and NUL are refused too. A port has to be a number from 1 to
  // 65535, which rules out 0, 65536 and https.
  const tc cases[] = {
      {"h1 with LF", [](workerConfig& f) { f.AmneziaWG.H1 = "1\nprivate_key=00"; }, "h1"},
      {"h4 with CR", [](workerConfig& f) { f.AmneziaWG.H4 = "4\r"; }, "h4"},
      {"i1 with LF", [](workerConfig& f) { f.AmneziaWG.I1 = "<b 0x01>\nendpoint=1.2.3.4:5"; },
       "i1"},
      {"i5 with NUL", [](workerConfig& f) { f.AmneziaWG.I5 = std::string("x\0y", 3); }, "i5"},
      {"allowed ip with LF",
       [](workerConfig& f) { f.AllowedIPs = "10.0.0.0/8\nendpoint=198.51.100.1:1"; }, "allowed_ip"},
      {"endpoint with LF",
       [](workerConfig& f) { f.AmneziaWGEndpoint = "203.0.113.7:51820\nallowed_ip=::/0"; },
       "endpoint"},
      {"endpoint blank", [](workerConfig& f) { f.AmneziaWGEndpoint = " "; }, "endpoint"},
      {"endpoint without port", [](workerConfig& f) { f.AmneziaWGEndpoint = "203.0.113.7"; },
       "endpoint"},
      {"endpoint port 0", [](workerConfig& f) { f.AmneziaWGEndpoint = "203.0.113.7:0"; },
       "endpoint"},
      {"endpoint port 65536", [](workerConfig& f) { f.AmneziaWGEndpoint = "203.0.113.7:65536"; },
       "endpoint"},
      {"endpoint named port", [](workerConfig& f) { f.AmneziaWGEndpoint = "203.0.113.7:https"; },
       "endpoint"},
  };
  for (const auto& c : cases) {
    workerConfig f = awgFields();
    c.change(f);
    auto text = buildAmneziaWGUAPIConfig(f);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_NE(text.error().message().find(c.wantPart), std::string::npos)
        << c.name << ": " << text.error().message();
  }
  // The fields are valid here; the refusal comes from the endpoint argument, which has to be
  // checked just like one from the fields.
  auto wg = buildWireGuardUAPIConfig("127.0.0.1:1\nendpoint=x", awgFields());
  EXPECT_FALSE(wg.ok());
}

TEST(DeviceConfigText, BlankOnlyValuesAreSkippedAndPortsAreWrittenCanonically) {
  workerConfig f = awgFields();
  f.AmneziaWG.I1 = "\n";  // trims to nothing: no line, nothing to inject
  // The port is written as a number and not copied, so 0443 becomes 443, while the brackets around
  // the IPv6 address stay.
  f.AmneziaWGEndpoint = "[2001:db8::1]:0443";
  auto text = buildAmneziaWGUAPIConfig(f);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text->find("i1="), std::string::npos);
  EXPECT_NE(text->find("\nendpoint=[2001:db8::1]:443\n"), std::string::npos);
}

// Offsets count from 0 and include line breaks. An unfinished last group is reported at the input
// length minus the characters it holds: 43 - 3 = 40 for the key without its pad, but 44 - 3 = 41
// once a line feed has been added.
TEST(Base64Key, DecodesExactly32BytesWithPadding) {
  struct tc {
    std::string in;
    std::string wantHex;
    std::string wantErr;
  };
  // Line breaks are skipped inside the text, between pads and at the end, but a space is an error.
  // Length is judged after decoding: 44 characters give 31 bytes with two pads, 32 with one and 33
  // with none.
  const tc cases[] = {
      {kPriv, kPrivHex, ""},
      {std::string(kPriv).insert(10, "\r\n"), kPrivHex, ""},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "", "ожидалось 32 байта, получено 31"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "ожидалось 32 байта, получено 33"},
      {std::string(kPriv).substr(0, 43), "", "illegal base64 data at input byte 40"},
      {std::string(kPriv).replace(5, 1, " "), "", "illegal base64 data at input byte 5"},
      {std::string(kPriv) + "A", "", "illegal base64 data at input byte 44"},
      // The offsets the standard decoder names, with line breaks and bad padding.
      {std::string(kPriv).substr(0, 41) + "\n" + std::string(kPriv).substr(41, 2), "",
       "illegal base64 data at input byte 41"},
      {std::string(42, 'A') + "=", "", "illegal base64 data at input byte 43"},
      {std::string(42, 'A') + "=A", "", "illegal base64 data at input byte 42"},
      {std::string(42, 'A') + "=\r\n=", "", "ожидалось 32 байта, получено 31"},
      {std::string(kPriv) + "\r\n", kPrivHex, ""},
      {"=AAA", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = base64KeyToHex(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.wantHex);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.wantErr) << c.in;
    }
  }
}

TEST(EndpointScreening, OnlyUsableIPv4HostsPass) {
  struct tc {
    const char* endpoint;
    const char* want;  // nullptr: refused
  };
  // An IPv4-mapped IPv6 address counts as its IPv4 address and comes out in dotted form. Loopback,
  // unspecified, link-local and multicast addresses are refused, as is other IPv6; a host name
  // gets the same error as an unusable address.
  const tc cases[] = {
      {"[::ffff:192.0.2.1]:443", "192.0.2.1"},
      {"198.51.100.4:51820", "198.51.100.4"},
      {"127.0.0.1:443", nullptr},
      {"0.0.0.0:443", nullptr},
      {"169.254.1.1:443", nullptr},
      {"224.0.0.1:443", nullptr},
      {"[2001:db8::1]:443", nullptr},
      {"vpn.example.com:443", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolveEndpointIPv4(c.endpoint, "AmneziaWG");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.endpoint << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.endpoint;
      EXPECT_EQ(r.error().message(),
                base::sprintf("endpoint AmneziaWG %q was not pinned to a usable IPv4 address "
                              "before routing changes",
                              c.endpoint));
    }
  }
  // Text that does not split into host and port fails earlier, with a different message that
  // carries the splitter's reason.
  auto bad = resolveEndpointIPv4("192.0.2.1", "Reality");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "некорректный адрес Reality \"192.0.2.1\": address 192.0.2.1: missing port in address");
  auto empty = resolveEndpointIPv4("", "Hysteria2");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "некорректный адрес Hysteria2 \"\": missing port in address");
}

TEST(AddressTexts, ParseDNSAndTextForms) {
  // Blank and unparsable entries are dropped without an error, while order and duplicates are
  // kept: five entries leave three.
  auto parsed = parseDNS("10.0.0.1, ,bogus,::1,10.0.0.1");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(addressStrings(parsed), (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.1"}));
  // The default-constructed address is invalid and yields no text; the zone %7 is kept.
  EXPECT_EQ(addressStrings({ip("2001:db8:0:0:0:0:0:1"), base::ipAddress(), ip("fe80::1%7")}),
            (std::vector<std::string>{"2001:db8::1", "fe80::1%7"}));
  // RFC 5952 forms: a dotted tail only for IPv4-mapped addresses.
  struct tc {
    const char* in;
    const char* want;
  };
  const tc forms[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"::1:2", "::1:2"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"2001:DB8:0:1:0:0:0:0", "2001:db8:0:1::"},
      {"2001:db8:1:2:3:4:5:0", "2001:db8:1:2:3:4:5:0"},
      {"0abc:0:00f0::", "abc:0:f0::"},
  };
  for (const auto& f : forms) EXPECT_EQ(ip(f.in).String(), f.want) << f.in;
  EXPECT_EQ(dnsStrings(" 1.1.1.1 ,2606:4700:4700::1111"),
            (std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"}));
}

TEST(WintunImage, DigestMustMatchTheImage) {
  const std::vector<uint8_t> image = {'a', 'b', 'c'};
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The result is an error that tests false on success, so EXPECT_FALSE means that the digest
  // matched.
  EXPECT_FALSE(wintun::validateWintunImageDigest(image, abc));
  std::vector<uint8_t> changed = image;
  // A single flipped bit, 0x61 to 0x41, has to be enough for a mismatch.
  changed[0] = 'A';
  auto err = wintun::validateWintunImageDigest(changed, abc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "встроенный драйвер Wintun не прошёл проверку SHA-256");
}

class DeviceBind : public nctest::netconfigTest {};

TEST_F(DeviceBind, StandardBindIsAnnounced) {
  // The last argument is the batch size on the tunnel side, logged as tun_batch_size=1; the bind
  // reports its own, 64.
  auto bind = loggedStandardNetBind("AmneziaWG", "native_wintun", 1380, 1);
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->batchSize(), 64u);
  EXPECT_TRUE(
      logged("transport engine; protocol=AmneziaWG path=native_wintun mtu=1380 "
             "bind_type=StdNetBind bind_batch_size=64 tun_batch_size=1"))
      << logText();
}

class PhysicalInterfaceName : public nctest::netconfigTest {};

TEST_F(PhysicalInterfaceName, TrimmedAliasOrError) {
  // Declared before the scope because the operations hold a pointer to this object: locals are
  // destroyed in reverse order, so the network outlives their use.
  nctest::fakeNetwork net;
  nctest::ifSpec wifi;
  wifi.alias = u"  Wi-Fi ";
  net.addInterface(7, wifi);
  nctest::ifSpec blank;
  blank.alias = u"   ";
  net.addInterface(8, blank);
  scopedIPHelperOps scope(net.ops());
  auto name = physicalInterfaceName(defaultRoute{7, ip("192.168.1.1"), 0, "x"});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "Wi-Fi");
  // Interface 8 exists, but its alias trims to nothing; that has to be an error, not an empty
  // name.
  auto none = physicalInterfaceName(defaultRoute{8, ip("192.168.1.1"), 0, "x"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "физический интерфейс для внешнего соединения Reality не имеет имени");
  // Interface 9 was never added, so the fake's ifRow answers ERROR_FILE_NOT_FOUND, which is 2. The
  // code must stay findable in the returned error, even if context is wrapped around it.
  auto gone = physicalInterfaceName(defaultRoute{9, ip("192.168.1.1"), 0, "x"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::is(gone.error(), base::winError(2)));
}

}  // namespace
