/*
 * Runs HTTP exchanges over libcurl on behalf of an httpClient, whose pool fixes how names are
 * resolved, who opens the socket and how the server's certificate is judged. send checks the URL
 * and headers, prepares curl's lists, borrows a lane from the pool and lets runOnce drive it while
 * the callbacks fill an exchange record. A lane goes back to the pool only after a transfer that
 * ended cleanly. Curl's general error codes are replaced by the cause a callback recorded, and a
 * handshake that failed over a cached address is tried once more after the cache forgets it.
 */
#include "vpn/client/cmd/tessaline/account/api_http.h"

#include <curl/curl.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {

namespace {

using namespace std::chrono_literals;

// Defaults for a pool's idle limits; dialledHTTPClient replaces them with those of its options.
constexpr size_t kIdleLanes = 16;
constexpr size_t kIdleLanesPerHost = 8;
// A connection idle for longer than this is not reused by curl.
constexpr long kIdleSeconds = 90;
// How long curl waits for a 100 Continue before it sends the body anyway.
constexpr long kExpectContinueMs = 1000;
// Where curl is told a name resolves to: our own dialler makes the real
// connection, so this address is never connected to.
constexpr const char* kPlaceholderAddress = "192.0.2.1";

// Concurrent first calls wait here until the one global initialisation has finished, so no handle
// is created before it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection cache: a multi handle driving one easy handle at a time.
struct lane {
  // The multi handle owns the connection cache, so kept connections live exactly as long as the
  // lane.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The host:port of the latest exchange, set by send before the lane is put back; take and put
  // compare it.
  std::string lastHost;
  lane() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~lane() {
    // The easy handle goes first, while the multi handle whose connections it used still exists.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Shapes the method for error texts: "POST" becomes "Post", and an empty method becomes "Get".
std::string goMethod(const std::string& method) {
  std::string m;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    m += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
  }
  return m.empty() ? "Get" : m;
}

// Host and port of an http(s) URL, without brackets around IPv6.
bool urlHostPort(const std::string& url, std::string& host, std::string& port) {
  // Cuts the authority out of the URL and drops user info up to the last @. For an authority
  // "u@[::1]:8443" that leaves "[::1]:8443", so host is "::1" and port "8443". Host and port may
  // have been written even when the result is false.
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = base::toLowerASCII(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  // Any scheme but http gets 443 here; the scheme itself is restricted later, by the protocol list
  // in runOnce.
  std::string defPort = scheme == "http" ? "80" : "443";
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string::npos) return false;
    host = authority.substr(1, end - 1);
    port = end + 1 < authority.size() && authority[end + 1] == ':' ? authority.substr(end + 2)
                                                                   : defPort;
  } else {
    size_t colon = authority.rfind(':');
    host = colon == std::string::npos ? authority : authority.substr(0, colon);
    port = colon == std::string::npos ? defPort : authority.substr(colon + 1);
  }
  // A URL ending its authority in a bare colon has an empty port, which means the default one.
  if (port.empty()) port = defPort;
  // Digits only and at most 65535, as the dialler would otherwise wrap it.
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The port is one to five digits by now, so stoi can neither throw nor overflow.
  return !host.empty() && std::stoi(port) <= 65535;
}

// A CURLOPT_RESOLVE entry: "host:port:addr1,addr2", IPv6 in brackets.
std::string resolveEntry(const std::string& host, const std::string& port,
                         const std::vector<std::string>& addrs) {
  // A colon occurs only in IPv6 addresses here; unbracketed it would be taken for the separator
  // between host and port.
  auto bracketed = [](const std::string& h) {
    return h.find(':') == std::string::npos ? h : "[" + h + "]";
  };
  std::string entry = bracketed(host) + ":" + port + ":";
  for (size_t i = 0; i < addrs.size(); ++i) entry += (i ? "," : "") + bracketed(addrs[i]);
  return entry;
}

// The canonical addresses of a name, in the resolver's order. An entry curl
// could not parse, or none at all, would send it to its own resolver.
base::Result<std::vector<std::string>> lookupAddresses(const dnsLookupFunc& lookup,
                                                       const base::ContextPtr& ctx,
                                                       const std::string& host) {
  if (!lookup) return base::errorf("lookup %s: no resolver", host);
  auto found = lookup(ctx, host);
  if (!found.ok()) return found.error();
  std::vector<std::string> addrs;
  for (const std::string& a : *found) {
    // Entries that are no IP address come back empty and are dropped; of duplicates the first
    // keeps its place, so the resolver's preference survives.
    std::string ip = canonicalIP(base::trimSpace(a));
    if (!ip.empty() && std::find(addrs.begin(), addrs.end(), ip) == addrs.end())
      addrs.push_back(ip);
  }
  if (addrs.empty()) return base::errorf("lookup %s: no such host", host);
  return addrs;
}

}  // namespace

// Settings and idle lanes behind an httpClient. The factory functions below fill the public fields
// before the pool is handed out; after that only idle_ changes, under mu_, so the settings are
// read without a lock.
class httpTransportPool {
 public:
  enum class kind { controlPlane, direct, socks, dialled };

  // Selects the route: own dialler, DNS cache, direct lookup or SOCKS proxy.
  kind k = kind::direct;
  std::optional<std::string> pin;  // pinned mode of a control-plane transport
  // Set for control-plane pools only, so send tests it before telling it to forget a host.
  std::shared_ptr<persistentDNSCache> dns;
  dnsLookupFunc lookup;  // a direct transport's resolver
  std::string proxy;
  // Zero leaves curl's own connect limit in force.
  long connectTimeoutMs = 0;
  dialledTransportOptions own;  // a dialled transport's dialler and leaf check
  size_t idleLanes = kIdleLanes;
  size_t idleLanesPerHost = kIdleLanesPerHost;

  void closeIdle() {
    // Declared ahead of the lock so that it is destroyed after it: the connections are closed with
    // mu_ already released. Lanes in use are not in idle_ and stay untouched.
    std::vector<std::unique_ptr<lane>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }

  // Hands out a lane for exclusive use: the most recently returned one for the same host:port,
  // else the most recent of any host, else a new one.
  std::unique_ptr<lane> take(const std::string& hostPort) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->lastHost == hostPort) {
        auto l = std::move(*it);
        // A reverse iterator's base() is one past its element. With the match at index 1,
        // it.base() is index 2 and std::next(it).base() is index 1, the element to erase.
        idle_.erase(std::next(it).base());
        return l;
      }
    }
    if (!idle_.empty()) {
      auto l = std::move(idle_.back());
      idle_.pop_back();
      return l;
    }
    return std::make_unique<lane>();
  }

  void put(std::unique_ptr<lane> l) {
    // Takes the lane back if both limits allow it. Otherwise the early return destroys it and
    // closes its connections.
    std::lock_guard lock(mu_);
    size_t sameHost = std::count_if(idle_.begin(), idle_.end(),
                                    [&](const auto& o) { return o->lastHost == l->lastHost; });
    if (idle_.size() >= idleLanes || sameHost >= idleLanesPerHost) return;
    idle_.push_back(std::move(l));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<lane>> idle_;
};

namespace {

// State of a single attempt. Curl's callbacks get its address as their user pointer, so it must
// stay in place until runOnce returns.
struct exchange {
  httpTransportPool* pool = nullptr;
  const httpTransportRequest* req = nullptr;
  base::ContextPtr ctx;
  std::string host, port;
  // The pool's dialler or the DNS cache opens the socket, not curl.
  bool dialByCache = false;
  httpTransportResponse resp;
  size_t bodyLimit = 0;
  // The body limit was reached and the part that fitted was delivered; tells this deliberate stop
  // from a sink's failure, since curl reports both as a write error.
  bool truncated = false;
  // A socket was opened for this attempt; stays false when curl reuses a kept connection.
  bool dialled = false;
  // The connection was ready for the request: its TLS handshake, if any, done.
  bool connected = false;
  // Status of the last status line, and whether its header block ended.
  int lineStatus = 0;
  bool headersDone = false;
  // The causes behind curl's general codes, recorded by the callbacks for send to report.
  base::Error dialErr;
  base::Error verifyErr;
  base::Error sinkErr;
  int64_t uploaded = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Into the caller's sink, or kept in the answer.
bool takeBody(exchange* ex, const char* data, size_t len) {
  ex->resp.bodyBytes += static_cast<int64_t>(len);
  if (!ex->req->bodySink) {
    ex->resp.body.append(data, len);
    return true;
  }
  ex->sinkErr = ex->req->bodySink(std::string_view(data, len));
  return !ex->sinkErr;
}

// Enforces the body limit. With a limit of 4096 and 4000 bytes taken, a chunk of 200 finds room
// for 96: those are delivered, truncated is set, and send later treats the write error as a
// complete answer. A body of exactly the limit passes without a stop.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  size_t len = size * n;
  size_t taken = static_cast<size_t>(ex->resp.bodyBytes);
  // The inner min keeps this unsigned subtraction from wrapping.
  size_t room = ex->bodyLimit - std::min(ex->bodyLimit, taken);
  if (len > room) {
    ex->truncated = takeBody(ex, data, room);
    return 0;  // stops the transfer: the caller reads no further
  }
  return takeBody(ex, data, len) ? len : 0;
}

// The declared length bounds what the source is asked for: past it curl
// sees the end of the body.
size_t onUpload(char* buffer, size_t size, size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  // Clamped at zero, so a negative declared length asks the source for nothing.
  int64_t left = std::max<int64_t>(ex->req->uploadLength - ex->uploaded, 0);
  size_t room = std::min<size_t>(size * n, static_cast<size_t>(left));
  if (room == 0) return 0;
  // A source that claims more than it was given room for is counted only up to room.
  size_t got = std::min(ex->req->uploadSource(buffer, room), room);
  ex->uploaded += static_cast<int64_t>(got);
  return got;
}

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"); 0 when none.
int statusOfLine(std::string_view line) {
  // Needs three characters after the first space: in "HTTP/2 204" the space is at 6 and the size
  // is 10, just enough, giving 204.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Called by curl once per header line. A status line opens a block and the blank line closes it,
// so headers from an interim answer never mix with those of the next.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();  // a new answer (after 100 Continue, say)
    ex->lineStatus = statusOfLine(line);
    ex->headersDone = false;
  } else if (line.empty()) {
    // An interim 1xx block does not count as the answer; send relies on this flag to decide
    // between a broken body and no answer at all.
    ex->headersDone = ex->lineStatus >= 200;
    if (ex->headersDone) ex->resp.headersAt = std::chrono::steady_clock::now();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(base::trimSpace(line.substr(0, colon))),
                                  std::string(base::trimSpace(line.substr(colon + 1))));
  }
  // Anything other than the full length would make curl abort the transfer.
  return len;
}

// Opens the connection in curl's place. The address curl passes is ignored, since for a name it is
// only the placeholder; host and port come from the exchange. A failure is kept in dialErr because
// curl itself would report just a failed connect.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (ex->pool->own.dial) {
    auto sock = ex->pool->own.dial(ex->ctx, ex->host, ex->port);
    if (!sock.ok()) {
      ex->dialErr = sock.error();
      return CURL_SOCKET_BAD;
    }
    ex->dialled = true;
    // release() gives up the descriptor, so from here on curl owns and closes it.
    return static_cast<curl_socket_t>(sock->release());
  }
  auto conn = ex->pool->dns->DialContext(ex->ctx, "tcp", base::joinHostPort(ex->host, ex->port));
  if (!conn.ok()) {
    ex->dialErr = conn.error();
    return CURL_SOCKET_BAD;
  }
  ex->dialled = true;
  // A socket of the host is the descriptor libcurl takes.
  return static_cast<curl_socket_t>(conn->release());
}

int onSockOpt(void*, curl_socket_t, curlsocktype) {
  // The socket comes connected from the dialler; without this answer curl would call connect on it
  // with the address it was told.
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// Curl calls this when the connection, TLS included, is ready and before the request is sent. send
// uses the flag to tell a handshake failure from a later one.
int onConnected(void* user, char*, char*, int, int) {
  static_cast<exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Replaces OpenSSL's chain verification: acceptance rests on leafCheck, or on checkPinnedLeaf when
// there is none. The pin is dereferenced unchecked, so one of the two must be set, which is the
// condition under which runOnce installs this path.
int pinVerify(X509_STORE_CTX* store, void* arg) {
  auto* ex = static_cast<exchange*>(arg);
  std::string der;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    unsigned char* p = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer, which has to be released with
    // OPENSSL_free. Without a leaf the check receives an empty string.
    int len = i2d_X509(leaf, &p);
    if (len > 0) der.assign(reinterpret_cast<char*>(p), static_cast<size_t>(len));
    OPENSSL_free(p);
  }
  ex->verifyErr =
      ex->pool->own.leafCheck ? ex->pool->own.leafCheck(der) : checkPinnedLeaf(*ex->pool->pin, der);
  if (ex->verifyErr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), pinVerify, user);
  return CURLE_OK;
}

// Runs as curl sets up the TLS context; a failure to load the roots ends the attempt before any
// handshake.
CURLcode onSystemRoots(CURL*, void* sslctx, void*) {
  if (loadTrustedRoots(static_cast<SSL_CTX*>(sslctx))) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// One attempt over a lane. Returns the curl result; ex holds the rest.
CURLcode runOnce(httpTransportPool& pool, lane& l, exchange& ex, std::chrono::nanoseconds timeout,
                 curl_slist* headers, curl_slist* resolve) {
  CURL* e = l.easy;
  // Clears what an earlier exchange set on this handle; the connections cached in the multi handle
  // survive it.
  curl_easy_reset(e);
  const httpTransportRequest& r = *ex.req;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 is offered on TLS connections only; plain http stays with HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Sets the lowest version accepted, not the only one.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  // Curl reads 0 as no limit, so a positive timeout is kept at 1 ms or more: 400 microseconds
  // would be cut to 0 and becomes 1.
  if (timeout > 0ns) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
  }
  if (pool.connectTimeoutMs > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, pool.connectTimeoutMs);

  std::string method = r.method.empty() ? "GET" : r.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A body-carrying method without a body still says "Content-Length: 0";
  // servers and proxies may refuse it otherwise.
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  // A streamed body is set up as a POST with a read callback; for other methods CUSTOMREQUEST
  // changes just the word on the request line.
  if (r.uploadSource) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.uploadLength));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (r.body || bodyMethod) {
    static const char kEmpty[] = "";
    // The size is given explicitly because a body may contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    // Curl keeps this pointer and does not copy the data; the body belongs to the caller's
    // request, which outlives the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->data() : kEmpty);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // A HEAD answer has no body whatever its Content-Length says; NOBODY keeps curl from waiting
    // for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (pool.k == httpTransportPool::kind::socks) {
    curl_easy_setopt(e, CURLOPT_PROXY, pool.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The asterisk exempts all hosts from proxying, so proxy variables in the environment have no
    // effect on these pools.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }

  std::string roots = trustedRootsFile();
  if (pool.pin || pool.own.leafCheck) {
    // Peer verification stays on because it is what makes a refusal by pinVerify fail the
    // handshake. Curl's own host name check is off, as the leaf check decides alone.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &ex);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A configured roots file takes precedence; without one onSystemRoots fills the context.
    if (!roots.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, roots.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    } else {
      // The system store's roots, never the bundle of the machine's libcurl.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSystemRoots);
    }
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (ex.dialByCache) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockOpt);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  }

  if (curl_multi_add_handle(l.multi, e) != CURLM_OK) return CURLE_FAILED_INIT;
  // The context may end on another thread while this one sleeps in curl_multi_poll.
  // curl_multi_wakeup may be called from there and cuts the poll short, after which the loop sees
  // ctx->done().
  auto wake = ex.ctx->onDone([m = l.multi] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(l.multi, &running);
    int queued = 0;
    // Finished transfers are collected before the context is looked at, so an answer that
    // completed in the same round is not lost to a cancellation.
    while (CURLMsg* msg = curl_multi_info_read(l.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ex.ctx->done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early on socket activity, a curl timer or the wakeup; one second is merely the
    // longest sleep.
    curl_multi_poll(l.multi, nullptr, 0, 1000, nullptr);
  }
  // Ends the registration first, so that a late cancellation cannot wake a multi handle that has
  // gone back to the pool or been destroyed.
  wake.reset();
  curl_multi_remove_handle(l.multi, e);
  // The handle must not keep pointers into this exchange while pooled.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  curl_easy_reset(e);
  return result;
}

}  // namespace

// Sends one request and returns its answer, whatever the status; an error means that no final
// header block arrived. A body that broke off after the headers is still an answer, with readError
// set.
base::Result<httpTransportResponse> httpClient::send(const httpTransportRequest& request) const {
  if (!transport) return base::newError("http: no transport");
  globalInit();
  httpTransportPool& pool = *transport;
  std::string host, port;
  if (!urlHostPort(request.url, host, port)) {
    return base::errorf("%s %q: unsupported URL", goMethod(request.method), request.url);
  }
  std::string hostPort = base::joinHostPort(host, port);
  // A line break in a value (a token or tag from a peer) would start a
  // header of its own; the value itself is never put into the error.
  for (const auto& [name, value] : request.headers) {
    // The explicit lengths 6 and 3 keep the zero byte in the searched sets; a plain literal would
    // end before it.
    bool badName =
        name.empty() || name.find_first_of(std::string_view(":\r\n\t \0", 6)) != std::string::npos;
    if (badName || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::errorf("%s %q: net/http: invalid header field %s for %q",
                          goMethod(request.method), request.url, badName ? "name" : "value", name);
    }
  }

  // One context covers the lookup and both attempts, so a retry does not extend the total time
  // even though curl's own timer starts anew. Each return below has to call cancel and free the
  // lists.
  base::ContextPtr parent = request.ctx ? request.ctx : base::background();
  auto [ctx, cancel] =
      timeout > 0ns ? base::withTimeout(parent, timeout) : base::withCancel(parent);

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (base::equalFoldASCII(name, "content-type")) hasContentType = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // Only the caller's headers: drop curl's defaults.
  headers = curl_slist_append(headers, "Accept:");
  // A name with nothing after the colon removes the header curl would add by itself, here the form
  // content type of a POST.
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  const bool isName = canonicalIP(host).empty();
  const bool ownDialler = pool.k == httpTransportPool::kind::dialled;
  // The pool's own dialler also serves literal addresses; a control-plane URL with a literal
  // address has nothing to cache, and curl connects to it directly.
  const bool dialByCache =
      ownDialler || (pool.k == httpTransportPool::kind::controlPlane && pool.dns && isName);
  // A name is never left to libcurl's resolver: the cache path dials itself
  // (curl's address is a placeholder), the direct path asks the host's DNS
  // client. A SOCKS proxy is handed the name unresolved.
  curl_slist* resolve = nullptr;
  if (dialByCache && isName) {
    resolve = curl_slist_append(nullptr, resolveEntry(host, port, {kPlaceholderAddress}).c_str());
  } else if (pool.k == httpTransportPool::kind::direct && isName) {
    auto addrs = lookupAddresses(pool.lookup, ctx, host);
    if (!addrs.ok()) {
      curl_slist_free_all(headers);
      cancel();
      return base::errorf("%s %q: %w", goMethod(request.method), request.url, addrs.error());
    }
    resolve = curl_slist_append(nullptr, resolveEntry(host, port, *addrs).c_str());
  }

  base::Result<httpTransportResponse> out = base::newError("http: no attempt");
  bool cacheHadAddress = false;
  // The second round runs only after a failed handshake over an address the cache held beforehand.
  // The request had not been sent by then, so uploadSource has not been drawn from. A fresh
  // exchange drops what the first attempt recorded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    exchange ex;
    ex.pool = &pool;
    ex.req = &request;
    ex.ctx = ctx;
    ex.host = host;
    ex.port = port;
    ex.bodyLimit = request.maxBody;
    ex.dialByCache = dialByCache;
    // Asked before the first dial, so it tells whether the address about to be used may be a stale
    // one.
    if (ex.dialByCache && !ownDialler && attempt == 0) {
      cacheHadAddress = !pool.dns->cached(host).empty();
    }

    auto l = pool.take(hostPort);
    CURLcode rc = runOnce(pool, *l, ex, timeout, headers, resolve);
    // Has to precede put, which counts lanes by this value.
    l->lastHost = hostPort;
    bool reusable = rc == CURLE_OK;
    // A body cut at the limit is a success for the caller, but its connection still has unread
    // data, so that lane is destroyed instead of pooled.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.truncated)) {
      if (reusable) {
        pool.put(std::move(l));
      }
      out = std::move(ex.resp);
      break;
    }
    // A lane whose transfer failed may hold a broken connection: drop it.
    l.reset();
    base::Error cause;
    // From the most specific cause to the least: a refused certificate, for one, reaches curl only
    // as a TLS failure, while verifyErr says why.
    if (ex.sinkErr) {
      cause = ex.sinkErr;
    } else if (ex.verifyErr) {
      cause = ex.verifyErr;
    } else if (ex.dialErr) {
      cause = ex.dialErr;
    } else if (ctx->done()) {
      cause = ctx->err();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = base::errDeadlineExceeded();
    } else {
      cause = base::newError(ex.errbuf[0] ? std::string(ex.errbuf) : curl_easy_strerror(rc));
    }
    if (ex.headersDone) {
      // The answer came and its body broke off: the caller gets what was
      // read, and why the rest was not.
      ex.resp.readError = cause;
      out = std::move(ex.resp);
      break;
    }
    out = base::errorf("%s %q: %w", goMethod(request.method), request.url, cause);
    // A connection whose TLS never completed (refused, stalled into the time
    // limit, cancelled) fails the handshake over that address.
    bool handshakeFailed = ex.dialled && !ex.connected;
    if (!handshakeFailed || !pool.dns) break;
    // Done even when no retry follows, so that the next call does not start with the same address.
    pool.dns->forget(host);
    // With the limit used up or the context ended, a second attempt could only fail as well.
    bool timeLeft = !ctx->done() && rc != CURLE_OPERATION_TIMEDOUT;
    if (!(cacheHadAddress && attempt == 0) || !timeLeft) break;
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  cancel();
  return out;
}

// Keeps one pool per normalised pin for the life of the process. Connections are thus reused only
// under the pin they were verified against, while all these pools take their DNS cache from
// sharedControlPlaneDNS.
std::shared_ptr<httpTransportPool> sharedControlPlaneTransport(std::string_view pin) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<httpTransportPool>> table;
  std::string key = normalizePin(pin);
  std::lock_guard lock(mu);
  // operator[] inserts an empty slot for a new pin; it is filled before mu is released, so no
  // other thread sees it empty.
  auto& slot = table[key];
  if (!slot) {
    slot = std::make_shared<httpTransportPool>();
    slot->k = httpTransportPool::kind::controlPlane;
    slot->pin = pinnedTLSConfig(pin).pin;
    slot->dns = sharedControlPlaneDNS();
  }
  return slot;
}

httpClient controlPlaneHTTPClient(std::string_view pin, std::chrono::nanoseconds timeout) {
  return httpClient{sharedControlPlaneTransport(pin), timeout};
}

// Builds a new pool on every call; connections are reused only as long as the caller keeps the
// client or its copies.
httpClient directHTTPClient(std::chrono::nanoseconds timeout, dnsLookupFunc lookup) {
  auto pool = std::make_shared<httpTransportPool>();
  pool->k = httpTransportPool::kind::direct;
  pool->lookup = std::move(lookup);
  return httpClient{pool, timeout};
}

httpClient socksHTTPClient(int port, std::chrono::nanoseconds connectTimeout,
                           std::chrono::nanoseconds timeout) {
  auto pool = std::make_shared<httpTransportPool>();
  pool->k = httpTransportPool::kind::socks;
  // The socks5h scheme makes the proxy resolve the name, so no lookup happens on this side.
  pool->proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  // Cut to whole milliseconds; a result of 0 leaves curl's default limit in place.
  pool->connectTimeoutMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(connectTimeout).count());
  return httpClient{pool, timeout};
}

httpClient dialledHTTPClient(dialledTransportOptions options, std::chrono::nanoseconds timeout) {
  auto pool = std::make_shared<httpTransportPool>();
  pool->k = httpTransportPool::kind::dialled;
  // At least one lane is kept even when the options say zero. Both limits are read before options
  // is moved from.
  pool->idleLanes = std::max<size_t>(options.idleConnections, 1);
  pool->idleLanesPerHost = std::max<size_t>(options.idleConnectionsPerHost, 1);
  pool->own = std::move(options);
  return httpClient{pool, timeout};
}

void closeIdleConnections(const httpClient& client) {
  if (client.transport) client.transport->closeIdle();
}

// Finds the pool by pin on each call, so connections outlive the temporary client. A request
// timeout of zero means no limit, as send then makes a context without a deadline.
httpTransport controlPlaneTransport() {
  return [](const std::string& pin,
            const httpTransportRequest& request) -> base::Result<httpTransportResponse> {
    auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(request.timeout);
    return controlPlaneHTTPClient(pin, ms).send(request);
  };
}

}  // namespace tessaline
