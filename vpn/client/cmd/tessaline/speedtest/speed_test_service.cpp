/*
 * Starts and finishes a speed test through the account service, and checks the start answer before
 * anyone may use it. A start posts the server and protocol, decodes the answer and then requires
 * an id, node address, access token and certificate fingerprint of exact form. The address is
 * split by hand into scheme, host, port and path, and its path must contain the id from the same
 * answer, which ties the two together. A finish posts the measurement and hands back the decoded
 * record along with any error. The functions that take a transport hold the logic; their shorter
 * namesakes supply the control-plane transport.
 */
#include "vpn/client/cmd/tessaline/speedtest/speed_test_service.h"

#include <algorithm>
#include <cctype>

#include "base/hex.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"

namespace tessaline {
namespace {

constexpr std::string_view kDataPathPrefix = "/api/v1/diagnostics/speed-test/data/";

bool isHexDigit(char c) {
  return base::hexDigitValue(c) >= 0;
}

// Thirty-two bytes are 64 hexadecimal digits, the length of a SHA-256 digest; the access token is
// held to the same length. Text that is not hexadecimal fails the decoding and so gives false.
bool decodesTo32Bytes(std::string_view hex) {
  auto bytes = base::hexDecode(hex);
  return bytes.ok() && bytes->size() == 32;
}

bool schemeChar(char c, bool first) {
  // The cast is needed because the ctype functions have undefined behaviour for negative char
  // values, which bytes above 0x7f can be.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Characters a host may hold as written (registered names, literals and
// percent escapes); anything else makes the address unparsable.
bool hostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool digitsOnly(std::string_view s) {
  // True for empty text as well, which is how an authority without a port passes the check in
  // splitAuthority.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool splitAuthority(std::string_view authority, nodeDataAddress& out) {
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return false;
    host = authority.substr(1, end - 1);
    std::string_view rest = authority.substr(end + 1);
    // After the closing bracket only a colon and a port may follow: "[::1]:8080" is accepted,
    // "[::1]8080" is refused.
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (!base::ipAddress::parse(host)) return false;
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // A colon is not a host character, so an IPv6 literal must be in brackets: a bare "::1" splits
    // at its last colon into host ":" and port "1", and is refused here.
    if (!std::all_of(host.begin(), host.end(), hostChar)) return false;
  }
  if (!digitsOnly(port)) return false;
  // Host and port are written only once every check has passed, so a refused authority leaves them
  // untouched.
  out.host = std::string(host);
  out.port = std::string(port);
  return true;
}

// The name is not resolved: apart from "localhost" in any letter case, only a literal loopback
// address counts.
bool isLoopbackHost(std::string_view host) {
  if (base::equalFoldASCII(host, "localhost")) return true;
  auto ip = base::ipAddress::parse(host);
  return ip && ip->isLoopback();
}

}  // namespace

base::Result<nodeDataAddress> parseNodeDataAddress(std::string_view url) {
  const auto bad = [] {
    return base::newError("сервер вернул некорректный адрес диагностики ноды");
  };
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return bad();
  }
  // With both characters refused anywhere, everything from the first slash after the authority to
  // the end is path.
  if (url.find_first_of("?#") != std::string_view::npos) return bad();
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  for (size_t i = 0; i < colon; ++i) {
    if (!schemeChar(url[i], i == 0)) return bad();
  }
  nodeDataAddress out;
  out.scheme = base::toLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no host: an opaque address or a bare path.
  if (!rest.starts_with("//")) return bad();
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole remainder as the
  // authority.
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return bad();
  // The split alone accepts ":443" as an empty host with a port, so the empty host needs its own
  // test.
  if (!splitAuthority(authority, out) || out.host.empty()) return bad();
  // A missing path stays empty and is not turned into "/".
  out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  return out;
}

bool validSpeedTestID(std::string_view id) {
  std::string_view t = base::trimSpace(id);
  return t.size() == 24 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Works on trimmed copies and leaves the caller's strings as they are, so surrounding spaces pass
// here but are still there for later use. The first failed check decides the message.
base::Error validateClientSpeedTestStartFor(std::string_view testID, std::string_view nodeDataURL,
                                            std::string_view certificateSHA256,
                                            std::string_view accessToken, bool allowPlainLoopback) {
  const std::string id = base::trimmed(testID);
  if (id.size() != 24 || !std::all_of(id.begin(), id.end(), isHexDigit)) {
    return base::newError("сервер вернул некорректный номер диагностики");
  }
  auto address = parseNodeDataAddress(base::trimSpace(nodeDataURL));
  if (!address.ok()) return address.error();
  const bool https = address->scheme == "https";
  // Three things must hold together for plain HTTP: the caller's permission, the "http" scheme and
  // a loopback host.
  const bool plainLoopback =
      allowPlainLoopback && address->scheme == "http" && isLoopbackHost(address->host);
  if (!https && !plainLoopback) return base::newError("диагностика ноды должна использовать HTTPS");
  // The comparison is exact and case-sensitive, so a trailing slash or another test's id is
  // refused.
  if (address->path != std::string(kDataPathPrefix) + id) {
    return base::newError("сервер вернул некорректный путь диагностики ноды");
  }
  if (!decodesTo32Bytes(base::trimSpace(accessToken))) {
    return base::newError("сервер вернул некорректный одноразовый ключ диагностики");
  }
  // Plain loopback HTTP has no certificate, so its fingerprint is not looked at.
  if (https && !decodesTo32Bytes(base::trimSpace(certificateSHA256))) {
    return base::newError("сервер вернул некорректный отпечаток сертификата ноды");
  }
  return base::Error();
}

base::Error validateClientSpeedTestStart(std::string_view testID, std::string_view nodeDataURL,
                                         std::string_view certificateSHA256,
                                         std::string_view accessToken) {
  return validateClientSpeedTestStartFor(testID, nodeDataURL, certificateSHA256, accessToken,
                                         build::kAllowEndpointOverride);
}

base::Result<clientSpeedTestStartResponse> startClientSpeedTestWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& serverID, const std::string& protocol) {
  // An ordered_json keeps its keys in the order written here, where the plain json type would sort
  // them.
  nlohmann::ordered_json body{{"server_id", serverID}, {"protocol", protocol}};
  clientSpeedTestStartResponse out;
  // The decoder writes into out through a reference, so out is meaningful only once the error has
  // been checked.
  base::Error err = accountRequestWith(
      transport, gateway, fingerprint, token, "POST", "/api/v1/client/speed-test/start", body,
      [&](const nlohmann::json& doc) { return decodeSpeedTestStart(doc, out); });
  if (err) return err;
  // A missing id would also fail the validation below; testing it first gives that case its own
  // message.
  if (base::trimSpace(out.TestID).empty()) {
    return base::newError("сервер не вернул номер теста скорости");
  }
  if (base::Error bad = validateClientSpeedTestStart(
          out.TestID, out.NodeDataURL, out.NodeCertificateSHA256, out.NodeAccessToken)) {
    return bad;
  }
  return out;
}

base::Result<clientSpeedTestStartResponse> startClientSpeedTest(const std::string& gateway,
                                                                const std::string& fingerprint,
                                                                const std::string& token,
                                                                const std::string& serverID,
                                                                const std::string& protocol) {
  return startClientSpeedTestWith(controlPlaneTransport(), gateway, fingerprint, token, serverID,
                                  protocol);
}

base::Result<clientSpeedTestFinishResponse> finishClientSpeedTestWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& testID, const clientSpeedTestMeasurement& client) {
  nlohmann::ordered_json body{{"test_id", testID}, {"client", speedTestMeasurementJSON(client)}};
  clientSpeedTestFinishResponse out;
  base::Error err = accountRequestWith(
      transport, gateway, fingerprint, token, "POST", "/api/v1/client/speed-test/finish", body,
      [&](const nlohmann::json& doc) { return decodeSpeedTestFinish(doc, out); });
  return {std::move(out), std::move(err)};
}

base::Result<clientSpeedTestFinishResponse> finishClientSpeedTest(
    const std::string& gateway, const std::string& fingerprint, const std::string& token,
    const std::string& testID, const clientSpeedTestMeasurement& client) {
  return finishClientSpeedTestWith(controlPlaneTransport(), gateway, fingerprint, token, testID,
                                   client);
}

}  // namespace tessaline
