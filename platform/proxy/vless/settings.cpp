/*
 * Checks the vless outbound's JSON and fills a VlessSettings from it. parseSettings walks down
 * from vnext to its one server and that server's one user, then reads the stream settings; the
 * first error ends the walk and carries the path of the member at fault. The readers write into
 * one shared object, which is handed out after the last of them succeeds, so a half-filled one
 * does not leave. Whether reality is set in it tells the outbound if the stream needs the REALITY
 * layer.
 */
#include "platform/proxy/vless/settings.h"

#include "base/format.h"
#include "base/hex.h"
#include "platform/proxy/json_reader.h"
#include "platform/proxy/vless/header.h"

namespace tessaline::proxy::vless {
namespace {

using nlohmann::json;

// Gives a character's 6-bit value, or -1 for others, among them the + and / of plain base64 and
// the = of padding.
int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Exactly one element in the list member key, handed to each.
template <class F>
base::Error single(const json& obj, std::string_view key, const std::string& path, F each) {
  if (jr::at(obj, key).is_null()) return jr::fail(jr::member(path, key), "is required");
  size_t count = 0;
  if (base::Error e = jr::list(obj, key, path, [&](const json& j, const std::string& p) {
        if (!j.is_object()) return jr::fail(p, "must be an object");
        ++count;
        return each(j, p);
      }))
    return e;
  // With two elements, each has already run on both and overwritten its target; the error here
  // makes the caller drop it.
  if (count != 1) return jr::fail(jr::member(path, key), "must hold exactly one element");
  return {};
}

base::Error requiredText(const json& j, std::string_view key, const std::string& p,
                         std::string& out) {
  // An empty text passes here, so callers that need content test for it themselves.
  if (jr::at(j, key).is_null()) return jr::fail(jr::member(p, key), "is required");
  return jr::text(j, key, p, out);
}

base::Error readUser(const json& j, const std::string& p, VlessSettings& s) {
  if (base::Error e = jr::object(j, p, {"id", "flow", "encryption"})) return e;
  std::string id, encryption;
  if (base::Error e = requiredText(j, "id", p, id)) return e;
  auto uuid = parseUuid(id);
  if (!uuid) return jr::fail(jr::member(p, "id"), uuid.error().message());
  s.user = *uuid;
  // Has to be spelled out although just one value is accepted.
  if (base::Error e = requiredText(j, "encryption", p, encryption)) return e;
  if (encryption != "none") return jr::fail(jr::member(p, "encryption"), "must be \"none\"");
  // Optional, unlike id and encryption; an empty flow means none.
  if (base::Error e = jr::text(j, "flow", p, s.flow)) return e;
  if (!s.flow.empty() && s.flow != kFlowVision)
    return jr::fail(jr::member(p, "flow"), "must be \"xtls-rprx-vision\" or empty");
  return {};
}

base::Error readServer(const json& j, const std::string& p, VlessSettings& s) {
  if (base::Error e = jr::object(j, p, {"address", "port", "users"})) return e;
  if (base::Error e = requiredText(j, "address", p, s.address)) return e;
  if (s.address.empty()) return jr::fail(jr::member(p, "address"), "must not be empty");
  if (jr::at(j, "port").is_null()) return jr::fail(jr::member(p, "port"), "is required");
  if (base::Error e = jr::port(j, "port", p, s.port)) return e;
  return single(j, "users", p,
                [&](const json& u, const std::string& up) { return readUser(u, up, s); });
}

base::Error readReality(const json& j, const std::string& p, RealitySettings& r) {
  // A missing realitySettings arrives as null and ends up here too, hence the wording.
  if (!j.is_object()) return jr::fail(p, "is required for security \"reality\"");
  if (base::Error e =
          jr::object(j, p, {"show", "serverName", "fingerprint", "publicKey", "shortId"}))
    return e;
  bool show = false;
  if (base::Error e = jr::boolean(j, "show", p, show)) return e;
  if (show) return jr::fail(jr::member(p, "show"), "must be false");
  if (base::Error e = requiredText(j, "serverName", p, r.serverName)) return e;
  if (r.serverName.empty()) return jr::fail(jr::member(p, "serverName"), "must not be empty");
  if (base::Error e = requiredText(j, "fingerprint", p, r.fingerprint)) return e;
  if (r.fingerprint != "chrome")
    return jr::fail(jr::member(p, "fingerprint"), "must be \"chrome\"");
  std::string key, shortId;
  if (base::Error e = requiredText(j, "publicKey", p, key)) return e;
  auto bytes = decodeBase64Url(key);
  // 43 characters give 258 bits, which is 32 bytes and 2 spare bits. The size test also keeps the
  // copy below inside the fixed array.
  if (!bytes || bytes->size() != r.publicKey.size())
    return jr::fail(jr::member(p, "publicKey"),
                    "must be 32 bytes in base64 with the URL alphabet, unpadded");
  std::copy(bytes->begin(), bytes->end(), r.publicKey.begin());
  if (base::Error e = jr::text(j, "shortId", p, shortId)) return e;
  auto id = base::hexDecode(shortId);
  if (!id || id->size() > 8)
    return jr::fail(jr::member(p, "shortId"), "must be up to 16 hexadecimal digits, even");
  r.shortId = std::move(*id);
  return {};
}

base::Error readStream(const json& j, const std::string& p, VlessSettings& s) {
  if (base::Error e = jr::object(j, p, {"network", "security", "realitySettings"})) return e;
  // The defaults rely on jr::text leaving its output alone when the member is absent.
  std::string network = "tcp", security = "none";
  if (base::Error e = jr::text(j, "network", p, network)) return e;
  if (network != "tcp") return jr::fail(jr::member(p, "network"), "must be \"tcp\"");
  if (base::Error e = jr::text(j, "security", p, security)) return e;
  const json& reality = jr::at(j, "realitySettings");
  if (security == "none") {
    // Refused rather than ignored, since the outbound would otherwise connect without the REALITY
    // layer the document describes.
    if (!reality.is_null())
      return jr::fail(jr::member(p, "realitySettings"), "needs security \"reality\"");
    return {};
  }
  if (security != "reality")
    return jr::fail(jr::member(p, "security"), "must be \"none\" or \"reality\"");
  // Emplaced first so readReality can fill it in place; on failure the whole VlessSettings is
  // dropped.
  s.reality.emplace();
  return readReality(reality, jr::member(p, "realitySettings"), *s.reality);
}

}  // namespace

base::Result<std::vector<uint8_t>> decodeBase64Url(std::string_view text) {
  // Each 4 characters give 3 bytes, and a rest of 1 holds just 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return base::newError("base64: impossible length");
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64UrlValue(c);
    if (v < 0) return base::errorf("base64: %q is not in the URL alphabet", std::string(1, c));
    // Only the lowest bits of acc, as many as bits says, are still unread. "TWE" gives 0x4d after
    // W and 0x61 after E, with 2 zero bits left; "TWF" leaves 01 and is refused.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // The bits left over must be zero, so each text has one decoding.
  if ((acc & ((1u << bits) - 1)) != 0) return base::newError("base64: stray trailing bits");
  return out;
}

base::Result<std::shared_ptr<const OutboundSettings>> parseSettings(const json& settings,
                                                                    const json& stream,
                                                                    const std::string& path) {
  std::string sp = jr::member(path, "settings");
  if (!settings.is_object()) return jr::fail(sp, "is required");
  if (base::Error e = jr::object(settings, sp, {"vnext"})) return e;
  auto s = std::make_shared<VlessSettings>();
  if (base::Error e = single(settings, "vnext", sp, [&](const json& j, const std::string& p) {
        return readServer(j, p, *s);
      }))
    return e;
  if (base::Error e = readStream(stream, jr::member(path, "streamSettings"), *s)) return e;
  return std::shared_ptr<const OutboundSettings>(s);
}

}  // namespace tessaline::proxy::vless
