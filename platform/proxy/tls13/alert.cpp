/*
 * Links TLS alerts to errors in both directions. alertError() stores the code in an error node,
 * from which alertOf() recovers it when the connection fails. peerAlert() uses no such node, only
 * text over the shared errPeerAlert() cause, so alertOf() finds nothing to send back for an alert
 * the peer sent.
 */
#include "platform/proxy/tls13/alert.h"

#include <utility>

namespace tessaline::proxy::tls13 {
namespace {

class alertNode : public base::ErrorNode {
 public:
  alertNode(alert code, std::string message, base::Error cause)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override {
    return cause_ ? message_ + ": " + cause_.message() : message_;
  }
  std::vector<base::Error> causes() const override {
    // An empty cause is left out, so a walk through the causes meets real errors only.
    if (!cause_) return {};
    return {cause_};
  }
  alert code() const { return code_; }

 private:
  alert code_;
  std::string message_;
  base::Error cause_;
};

}  // namespace

base::Error alertError(alert code, std::string message) {
  return base::Error(std::make_shared<alertNode>(code, std::move(message), base::Error()));
}

base::Error alertError(alert code, std::string message, const base::Error& cause) {
  return base::Error(std::make_shared<alertNode>(code, std::move(message), cause));
}

std::optional<alert> alertOf(const base::Error& err) {
  if (auto* n = base::as<alertNode>(err)) return n->code();
  return std::nullopt;
}

const base::Error& errPeerAlert() {
  // Made once, so every peerAlert() error has the same cause and can be recognized by it.
  static const base::Error e = base::newError("tls: the peer sent an alert");
  return e;
}

// Takes the raw byte because a peer may send codes that the enum lacks, such as 48. A number
// without a name is still reported: 200 gives "alert 200".
std::string alertName(uint8_t code) {
  switch (code) {
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 22:
      return "record_overflow";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 46:
      return "certificate_unknown";
    case 47:
      return "illegal_parameter";
    case 48:
      return "unknown_ca";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 80:
      return "internal_error";
    case 90:
      return "user_canceled";
    case 109:
      return "missing_extension";
    case 110:
      return "unsupported_extension";
    case 112:
      return "unrecognized_name";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    default:
      return "alert " + std::to_string(code);
  }
}

base::Error peerAlert(uint8_t code) {
  return base::withCauses("tls: the peer sent " + alertName(code), {errPeerAlert()});
}

}  // namespace tessaline::proxy::tls13
