/*
 * Turns an outbound's two JSON objects into one hysteriaSettings. parseHysteriaSettings reads the
 * target first, then passes the stream part to readTls, readHysteria and readFinalmask, which fill
 * the same s by reference. The first error ends the run and the partly filled s is dropped with
 * it. Paths are built up beside the JSON with jr::member, so that an error can name the member at
 * fault.
 */
#include "platform/proxy/hysteria2/settings.h"

#include "platform/proxy/hysteria2/pin.h"
#include "platform/proxy/json_reader.h"

namespace tessaline::proxy::hysteria2 {
namespace {

using json = nlohmann::json;

// An absent version is accepted; a present one is read with 2 as both lower and upper bound. The
// number is not kept. It is called for both settings and hysteriaSettings, which can each carry a
// version.
base::Error version2(const json& j, const std::string& p) {
  if (jr::at(j, "version").is_null()) return {};
  int64_t v = 0;
  if (base::Error e = jr::integer(j, "version", p, 2, 2, v)) return e;
  return {};
}

base::Error seconds(const json& j, std::string_view key, const std::string& p,
                    std::chrono::milliseconds& out) {
  // Returning early leaves out untouched, so the caller's default stands: without udpIdleTimeout
  // the session limit stays 60000 ms.
  if (jr::at(j, key).is_null()) return {};
  int64_t v = 0;
  if (base::Error e = jr::integer(j, key, p, 1, 24 * 3600, v)) return e;
  // The JSON value is in whole seconds and widens to milliseconds without loss: 30 becomes 30000.
  out = std::chrono::seconds(v);
  return {};
}

base::Error mustBe(const json& j, std::string_view key, const std::string& p,
                   std::string_view want) {
  // v starts as the wanted text, so a member that jr::text leaves unset passes the comparison
  // below; only a differing value is refused.
  std::string v(want);
  if (base::Error e = jr::text(j, key, p, v)) return e;
  if (v != want) return jr::fail(jr::member(p, key), "must be \"" + std::string(want) + "\"");
  return {};
}

base::Error readTls(const json& j, const std::string& p, hysteriaSettings& s) {
  if (j.is_null()) return jr::fail(p, "is required");
  if (base::Error e = jr::object(
          j, p, {"serverName", "alpn", "minVersion", "maxVersion", "pinnedPeerCertSha256"}))
    return e;
  if (base::Error e = jr::text(j, "serverName", p, s.quic.serverName)) return e;
  std::vector<std::string> alpn;
  if (base::Error e = jr::texts(j, "alpn", p, alpn)) return e;
  // An absent alpn passes, but a present one must be exactly this list: both [] and ["h3", "h2"]
  // fail.
  if (!jr::at(j, "alpn").is_null() && alpn != std::vector<std::string>{"h3"})
    return jr::fail(jr::member(p, "alpn"), "must be [\"h3\"]");
  if (base::Error e = mustBe(j, "minVersion", p, "1.3")) return e;
  if (base::Error e = mustBe(j, "maxVersion", p, "1.3")) return e;
  std::string pin;
  if (base::Error e = jr::text(j, "pinnedPeerCertSha256", p, pin)) return e;
  // The pin text goes to parsePin even when it is empty, so parsePin decides whether a missing pin
  // is an error. Its message is rehung on the member's path.
  auto parsed = parsePin(pin);
  if (!parsed) return jr::fail(jr::member(p, "pinnedPeerCertSha256"), parsed.error().message());
  s.quic.pin = *parsed;
  return {};
}

base::Error readHysteria(const json& j, const std::string& p, hysteriaSettings& s) {
  if (j.is_null()) return jr::fail(p, "is required");
  if (base::Error e = jr::object(j, p, {"version", "auth", "udpIdleTimeout"})) return e;
  if (base::Error e = version2(j, p)) return e;
  if (base::Error e = jr::text(j, "auth", p, s.quic.auth)) return e;
  // One check covers both a blank auth and one that was never filled in.
  if (s.quic.auth.empty()) return jr::fail(jr::member(p, "auth"), "is required");
  return seconds(j, "udpIdleTimeout", p, s.udpIdleTimeout);
}

base::Error readSalamander(const json& j, const std::string& p, hysteriaSettings& s) {
  // Tested before jr::object so that a null or a plain string in the list fails here with its own
  // message.
  if (!j.is_object()) return jr::fail(p, "must be an object");
  if (base::Error e = jr::object(j, p, {"type", "settings"})) return e;
  std::string type;
  if (base::Error e = jr::text(j, "type", p, type)) return e;
  if (type != "salamander") return jr::fail(jr::member(p, "type"), "must be \"salamander\"");
  const json& settings = jr::at(j, "settings");
  std::string sp = jr::member(p, "settings");
  if (base::Error e = jr::object(settings, sp, {"password"})) return e;
  std::string password;
  if (base::Error e = jr::text(settings, "password", sp, password)) return e;
  // salamander::make requires a password that is not empty, so an empty one is refused while its
  // path is still known.
  if (password.empty()) return jr::fail(jr::member(sp, "password"), "is required");
  // readFinalmask calls this once for each udp entry with the same s, so a password already set
  // means an earlier entry was a mask. The test comes last: a malformed second entry is reported
  // for its own fault first.
  if (s.quic.salamanderPassword) return jr::fail(p, "only one UDP mask is allowed");
  s.quic.salamanderPassword = password;
  return {};
}

base::Error readFinalmask(const json& j, const std::string& p, hysteriaSettings& s) {
  if (base::Error e = jr::object(j, p, {"quicParams", "udp"})) return e;
  const json& q = jr::at(j, "quicParams");
  std::string qp = jr::member(p, "quicParams");
  if (base::Error e = jr::object(q, qp, {"congestion", "keepAlivePeriod", "maxIdleTimeout"}))
    return e;
  if (base::Error e = mustBe(q, "congestion", qp, "bbr")) return e;
  if (base::Error e = seconds(q, "keepAlivePeriod", qp, s.quic.keepAlive)) return e;
  if (base::Error e = seconds(q, "maxIdleTimeout", qp, s.quic.idleTimeout)) return e;
  // s is captured by reference, which lets one entry's call see what the previous one stored.
  return jr::list(j, "udp", p,
                  [&](const json& m, const std::string& mp) { return readSalamander(m, mp, s); });
}

}  // namespace

base::Result<hysteriaSettings> parseHysteriaSettings(const json& settings, const json& stream,
                                                     const std::string& path) {
  hysteriaSettings s;
  std::string sp = jr::member(path, "settings");
  if (base::Error e = jr::object(settings, sp, {"version", "address", "port"})) return e;
  if (base::Error e = version2(settings, sp)) return e;
  if (base::Error e = jr::text(settings, "address", sp, s.host)) return e;
  if (s.host.empty()) return jr::fail(jr::member(sp, "address"), "is required");
  // port starts at 0 in hysteriaSettings, so absence is caught here rather than left to look like
  // a number.
  if (jr::at(settings, "port").is_null()) return jr::fail(jr::member(sp, "port"), "is required");
  if (base::Error e = jr::port(settings, "port", sp, s.port)) return e;

  std::string tp = jr::member(path, "streamSettings");
  if (stream.is_null()) return jr::fail(tp, "is required");
  if (base::Error e = jr::object(
          stream, tp, {"network", "security", "tlsSettings", "hysteriaSettings", "finalmask"}))
    return e;
  if (base::Error e = mustBe(stream, "network", tp, "hysteria")) return e;
  if (base::Error e = mustBe(stream, "security", tp, "tls")) return e;
  if (base::Error e = readTls(jr::at(stream, "tlsSettings"), jr::member(tp, "tlsSettings"), s))
    return e;
  if (base::Error e =
          readHysteria(jr::at(stream, "hysteriaSettings"), jr::member(tp, "hysteriaSettings"), s))
    return e;
  if (base::Error e = readFinalmask(jr::at(stream, "finalmask"), jr::member(tp, "finalmask"), s))
    return e;
  return s;
}

}  // namespace tessaline::proxy::hysteria2
