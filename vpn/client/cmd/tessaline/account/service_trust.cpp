#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/environment.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "platform/win/wincrypt.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 8s;
constexpr auto kWaitSlice = 20ms;

std::mutex& rootsMu() {
  static std::mutex mu;
  return mu;
}
std::string& rootsOverride() {
  static std::string path;
  return path;
}

// The roots of the Windows system store, added to store.
base::Error addSystemRoots(X509_STORE* store) {
  win::HCERTSTORE roots = win::CertOpenSystemStoreW(0, u"ROOT");
  if (roots == nullptr) {
    return base::errorf("loading trusted roots: %w", base::winError(win::GetLastError()));
  }
  for (win::PCCERT_CONTEXT c = nullptr; (c = win::CertEnumCertificatesInStore(roots, c));) {
    const unsigned char* p = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is no failure
      X509_free(cert);
    }
  }
  win::CertCloseStore(roots, 0);
  ERR_clear_error();
  return base::Error();
}

std::string opensslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

std::string normalizePin(std::string_view pin) {
  std::string out;
  for (char c : base::trimSpace(pin)) {
    if (c == ':') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

tlsConfig pinnedTLSConfig(std::string_view pin) {
  tlsConfig cfg;
  std::string norm = normalizePin(pin);
  if (!norm.empty()) cfg.pin = norm;
  return cfg;
}

base::Error checkPinnedLeaf(std::string_view normalizedPin, std::string_view leafDER) {
  auto want = base::hexDecode(normalizedPin);
  if (!want || want->size() != 32) return base::newError("invalid pinned certificate fingerprint");
  if (leafDER.empty()) return base::newError("server presented no certificate");
  unsigned char got[32];
  unsigned int len = 0;
  EVP_Digest(leafDER.data(), leafDER.size(), got, &len, EVP_sha256(), nullptr);
  if (len != 32 || CRYPTO_memcmp(got, want->data(), 32) != 0) {
    return base::errorf(
        "certificate fingerprint mismatch (got %s, expected %s) — possible MITM, refusing",
        base::sha256Hex(leafDER), std::string(normalizedPin));
  }
  return base::Error();
}

void setTrustedRootsFile(std::string path) {
  std::lock_guard lock(rootsMu());
  rootsOverride() = std::move(path);
}

std::string trustedRootsFile() {
  std::lock_guard lock(rootsMu());
  return rootsOverride();
}

base::Error loadTrustedRoots(SSL_CTX* ctx) {
  std::string file = trustedRootsFile();
  // Test builds let the tests name the roots of the processes they start; a
  // release build never reads it.
  if (file.empty() && build::kAllowEndpointOverride) file = environmentValue(kTrustedRootsEnv);
  if (file.empty()) return addSystemRoots(SSL_CTX_get_cert_store(ctx));
  if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
    return base::errorf("loading trusted roots: %s", opensslErrors());
  }
  return base::Error();
}

bool certificateVerifyError::unknownAuthority() const {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

struct tlsConn::state {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  win::SOCKET fd = win::INVALID_SOCKET;
  ~state() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd != win::INVALID_SOCKET) win::closesocket(fd);
  }
};

tlsConn::tlsConn() = default;
tlsConn::~tlsConn() = default;
tlsConn::tlsConn(tlsConn&&) noexcept = default;
tlsConn& tlsConn::operator=(tlsConn&&) noexcept = default;
tlsConn::tlsConn(std::unique_ptr<state> s) : s_(std::move(s)) {}
tlsConn::operator bool() const {
  return s_ && s_->ssl;
}
void tlsConn::close() {
  if (s_ && s_->ssl) SSL_shutdown(s_->ssl);
  s_.reset();
}

std::string tlsConn::leafDER() const {
  if (!s_ || !s_->ssl) return "";
  X509* leaf = SSL_get0_peer_certificate(s_->ssl);
  if (!leaf) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string tlsConn::alpn() const {
  if (!s_ || !s_->ssl) return "";
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s_->ssl, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

base::Result<tlsConn> tlsHandshake(const base::ContextPtr& ctx, win::SOCKET fd,
                                   const tlsConfig& config) {
  auto st = std::make_unique<tlsConn::state>();
  st->fd = fd;
  ERR_clear_error();
  st->ctx = SSL_CTX_new(TLS_client_method());
  if (!st->ctx) return base::errorf("tls: %s", opensslErrors());
  SSL_CTX_set_min_proto_version(st->ctx, TLS1_2_VERSION);
  bool verify = !config.insecureSkipVerify && !config.pin;
  if (verify) {
    if (base::Error err = loadTrustedRoots(st->ctx)) return err;
    SSL_CTX_set_verify(st->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(st->ctx, SSL_VERIFY_NONE, nullptr);
  }
  st->ssl = SSL_new(st->ctx);
  if (!st->ssl) return base::errorf("tls: %s", opensslErrors());
  bool ipHost = !canonicalIP(config.serverName).empty();
  if (!config.serverName.empty() && !ipHost) {
    SSL_set_tlsext_host_name(st->ssl, config.serverName.c_str());
  }
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(st->ssl);
    if (ipHost) {
      X509_VERIFY_PARAM_set1_ip_asc(param, canonicalIP(config.serverName).c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), 0);
    }
  }
  if (!config.nextProtos.empty()) {
    std::string wire;
    for (const auto& p : config.nextProtos) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(st->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (base::Error err = setNonBlocking(fd, true)) return base::errorf("tls: %w", err);
  // OpenSSL takes a Windows socket as an int, as it does on Windows.
  SSL_set_fd(st->ssl, static_cast<int>(fd));
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(st->ssl);
    if (rc == 1) break;
    int e = SSL_get_error(st->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (ctx && ctx->done()) return ctx->err();
      waitSocket(ctx, fd, e == SSL_ERROR_WANT_READ ? win::POLLIN : win::POLLOUT, kWaitSlice);
      continue;
    }
    long vr = SSL_get_verify_result(st->ssl);
    if (verify && vr != X509_V_OK) {
      auto node = std::make_shared<certificateVerifyError>();
      node->code = vr;
      node->text = std::string("tls: failed to verify certificate: x509: ") +
                   X509_verify_cert_error_string(vr);
      return base::Error(node);
    }
    std::string why = opensslErrors();
    if (why.empty()) why = e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN ? "EOF" : "failed";
    return base::errorf("tls: handshake: %s", why);
  }
  if (base::Error err = setNonBlocking(fd, false)) return base::errorf("tls: %w", err);
  tlsConn conn(std::move(st));
  if (config.pin) {
    if (base::Error err = checkPinnedLeaf(*config.pin, conn.leafDER())) return err;
  } else if (!config.insecureSkipVerify && conn.leafDER().empty()) {
    return base::newError("server presented no certificate");
  }
  return conn;
}

base::Result<tlsConn> dialControlPlaneTLS(const base::ContextPtr& ctx, const std::string& gateway,
                                          const tlsConfig& config) {
  // Every connection here is TLS by construction; the check the other
  // diallers need ("unexpected non-TLS connection") cannot fail.
  return sharedControlPlaneDNS()->DialTLSContext(ctx, "tcp", gateway, config);
}

base::Result<std::string> fetchServerFingerprint(const std::string& gateway) {
  auto [ctx, cancel] = base::withTimeout(base::background(), kProbeLimit);
  tlsConfig cfg;
  cfg.insecureSkipVerify = true;
  auto conn = dialControlPlaneTLS(ctx, gateway, cfg);
  cancel();
  if (!conn.ok()) return conn.error();
  std::string der = conn->leafDER();
  conn->close();
  if (der.empty()) return base::newError("server presented no certificate");
  return base::sha256Hex(der);
}

base::Result<bool> gatewayHasTrustedCertificate(const std::string& gateway) {
  std::string host, port;
  if (base::Error err = base::splitHostPort(gateway, host, port)) return err;
  auto [ctx, cancel] = base::withTimeout(base::background(), kProbeLimit);
  tlsConfig cfg;
  cfg.serverName = host;
  auto conn = dialControlPlaneTLS(ctx, gateway, cfg);
  cancel();
  if (conn.ok()) {
    conn->close();
    return true;
  }
  if (const auto* cert = base::as<certificateVerifyError>(conn.error())) {
    if (cert->unknownAuthority()) return false;
    return base::errorf("сертификат шлюза недействителен: %w", conn.error());
  }
  return base::errorf("не удалось подключиться к шлюзу %s: %w", gateway, conn.error());
}

std::optional<std::string> pinStore::get(const std::string& gateway) const {
  auto it = pins.find(gateway);
  if (it == pins.end()) return std::nullopt;
  return it->second;
}

base::Error pinStore::set(const std::string& gateway, const std::string& pin) {
  pins[gateway] = pin;
  std::string text;
  try {
    text = nlohmann::json(pins).dump(2);
  } catch (const std::exception& e) {
    return base::errorf("encoding pins: %s", e.what());
  }
  return writeFileAtomic(path, text);
}

base::Result<pinStore> openPinStore() {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  pinStore store;
  store.path = (std::filesystem::path(*dir) / "pins.json").string();
  auto text = readWholeFile(store.path);
  if (!text.ok()) return store;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return store;
  for (auto& [k, v] : doc.items()) {
    if (v.is_string()) store.pins[k] = v.get<std::string>();
  }
  return store;
}

base::Error validateGatewayPort(std::string_view port) {
  static const base::Error errPort = base::newError("порт шлюза должен быть числом от 1 до 65535");
  std::string_view p = port;
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) p.remove_prefix(1);
  if (p.empty() || p.size() > 6) return errPort;
  long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return errPort;
    v = v * 10 + (c - '0');
  }
  if (port.front() == '-') v = -v;
  if (v < 1 || v > 65535) return errPort;
  return base::Error();
}

base::Result<std::string> normalizeGateway(std::string_view input) {
  const auto invalid = [] { return base::newError("некорректный адрес шлюза"); };
  std::string text(base::trimSpace(input));
  if (text.empty()) return base::newError("укажите шлюз");
  size_t sep = text.find("://");
  if (sep != std::string::npos) {
    std::string scheme = text.substr(0, sep);
    bool schemeOK = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        schemeOK = false;
      }
    }
    if (!schemeOK) return invalid();
    std::string rest = text.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    // A port part, when present, must be digits, as a URL parser demands.
    size_t colon = host.rfind(':');
    size_t bracket = host.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return invalid();
      }
    }
    if (host.empty()) return invalid();
    if (!base::equalFoldASCII(scheme, "https"))
      return base::newError("шлюз должен использовать HTTPS");
    text = host;
  } else {
    text = text.substr(0, text.find_first_of("/?#"));
  }
  text = std::string(base::trimSpace(text));
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return invalid();
  std::string host, port;
  if (!base::splitHostPort(text, host, port)) {
    if (host.empty()) return base::newError("в адресе шлюза отсутствует имя сервера");
    if (base::Error err = validateGatewayPort(port)) return err;
    return base::joinHostPort(host, port);
  }
  std::string bare = text;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.erase(0, 1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.pop_back();
  std::string ip = canonicalIP(bare);
  if (!ip.empty()) return base::joinHostPort(ip, "443");
  if (text.find(':') == std::string::npos) return text + ":443";
  return base::newError("некорректный порт шлюза");
}

}  // namespace tessaline
