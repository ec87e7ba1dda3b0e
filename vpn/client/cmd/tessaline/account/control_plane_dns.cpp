/*
 * Opens TCP and TLS connections to a host, preferring an address that worked before over a name
 * lookup. DialContext tries the cached addresses, then those from lookup, and a connect that
 * succeeds replaces the host's entry in memory and in the file. DialTLSContext builds on it: a
 * failed handshake erases the entry, so a retry has to ask the resolver. The entries are guarded
 * by mu_, which is not held while a lookup or a dial runs. Addresses are remembered and compared
 * in the form canonicalIP gives.
 */
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "platform/win/ws2tcpip.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogInterval = 1min;
// Bounds how long a waiting systemLookup takes to notice that its context has ended.
constexpr auto kWaitSlice = 20ms;

// Forms the key for entries_, so " Host-A " and "host-a" share one entry.
std::string lowerTrim(std::string_view s) {
  return base::toLowerASCII(base::trimSpace(s));
}

bool isIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !canonicalIP(host).empty();
}

// One address in its canonical form, so the same address is dialled once
// however cache and resolver spell it.
std::string triedKey(const std::string& address) {
  std::string ip = canonicalIP(base::trimSpace(address));
  // Text that is no IP address stays its own key; dialOne turns it down later.
  return ip.empty() ? address : ip;
}

}  // namespace

// Copies share one heap-held socket value. Its deleter closes the socket with the last copy,
// unless release or close has marked the value invalid before.
netConn::netConn(win::SOCKET s)
    : s_(new win::SOCKET(s), [](win::SOCKET* p) {
        if (*p != win::INVALID_SOCKET) win::closesocket(*p);
        delete p;
      }) {}

win::SOCKET netConn::release() {
  if (!s_) return win::INVALID_SOCKET;
  // The value is read and then marked invalid before the reference is dropped, or the deleter
  // would close the socket just handed over. Other copies of this netConn see the mark too and
  // lose the socket with it.
  win::SOCKET s = *s_;
  *s_ = win::INVALID_SOCKET;
  s_.reset();
  return s;
}

void netConn::close() {
  if (s_ && *s_ != win::INVALID_SOCKET) {
    // Marking the shared value invalid afterwards keeps the deleter from closing the same number
    // again, when the system may already have given it to another socket.
    win::closesocket(*s_);
    *s_ = win::INVALID_SOCKET;
  }
  s_.reset();
}

std::string netConn::remoteAddress() const {
  win::SOCKADDR_STORAGE ss{};
  int len = sizeof ss;
  if (!*this || win::getpeername(fd(), reinterpret_cast<win::SOCKADDR*>(&ss), &len) != 0) return "";
  char buf[win::INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == win::AF_INET) {
    win::inet_ntop(win::AF_INET, &reinterpret_cast<win::SOCKADDR_IN*>(&ss)->sin_addr, buf,
                   sizeof buf);
  } else {
    win::inet_ntop(win::AF_INET6, &reinterpret_cast<win::SOCKADDR_IN6*>(&ss)->sin6_addr, buf,
                   sizeof buf);
  }
  return canonicalIP(buf);
}

std::string canonicalIP(std::string_view text) {
  // The C parser would stop at a NUL and accept what comes before it.
  if (text.find('\0') != std::string_view::npos) return "";
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  char buf[win::INET6_ADDRSTRLEN] = {};
  win::IN_ADDR v4{};
  if (win::inet_pton(win::AF_INET, s.c_str(), &v4) == 1) {
    win::inet_ntop(win::AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  win::IN6_ADDR v6{};
  if (win::inet_pton(win::AF_INET6, s.c_str(), &v6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.u.Byte, mapped, sizeof mapped) == 0) {
      win::inet_ntop(win::AF_INET, &v6.u.Byte[12], buf, sizeof buf);
    } else {
      win::inet_ntop(win::AF_INET6, &v6, buf, sizeof buf);
    }
    return buf;
  }
  return "";
}

base::Result<std::vector<std::string>> systemLookup(const base::ContextPtr& ctx,
                                                    const std::string& host) {
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that
  // the caller stops waiting for when the context ends.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  // Owned jointly by the caller and the detached thread: a caller that gives up returns at once,
  // and the thread still has valid memory to write its late result to.
  auto st = std::make_shared<shared>();
  if (base::Error err = startWinsock()) return base::errorf("lookup %s: %w", host, err);
  std::thread([st, host] {
    win::ADDRINFOA hints{};
    hints.ai_family = win::AF_UNSPEC;
    hints.ai_socktype = win::SOCK_STREAM;
    win::PADDRINFOA res = nullptr;
    int rc = win::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (win::PADDRINFOA ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      char buf[win::INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == win::AF_INET) {
        win::inet_ntop(win::AF_INET, &reinterpret_cast<win::SOCKADDR_IN*>(ai->ai_addr)->sin_addr,
                       buf, sizeof buf);
      } else if (ai->ai_family == win::AF_INET6) {
        win::inet_ntop(win::AF_INET6, &reinterpret_cast<win::SOCKADDR_IN6*>(ai->ai_addr)->sin6_addr,
                       buf, sizeof buf);
      } else {
        continue;
      }
      std::string a = canonicalIP(buf);
      // The set drops repeats while the vector keeps the resolver's order, which is the order
      // DialContext dials in.
      if (!a.empty() && seen.insert(a).second) out.push_back(a);
    }
    if (res) win::freeaddrinfo(res);
    std::lock_guard lock(st->mu);
    st->done = true;
    st->rc = rc;
    st->addrs = std::move(out);
    st->cv.notify_all();
  }).detach();

  std::unique_lock lock(st->mu);
  while (!st->done) {
    if (ctx && ctx->done()) return base::errorf("lookup %s: %w", host, ctx->err());
    // The context does not signal this condition variable, so the wait is cut into slices and the
    // context is checked between them.
    st->cv.wait_for(lock, kWaitSlice);
  }
  if (st->rc != 0) {
    if (st->rc == static_cast<int>(win::WSAHOST_NOT_FOUND) ||
        st->rc == static_cast<int>(win::WSANO_DATA)) {
      return base::errorf("lookup %s: no such host", host);
    }
    return base::errorf("lookup %s: %w", host, base::winError(static_cast<uint32_t>(st->rc)));
  }
  // The resolver can succeed and still leave nothing usable once other address families are
  // skipped; that counts as an unknown host, so a successful result holds at least one address.
  if (st->addrs.empty()) return base::errorf("lookup %s: no such host", host);
  return st->addrs;
}

// The socket's family follows from ip; network serves the error texts here, and DialContext does
// the matching of "tcp4" and "tcp6" for host names.
base::Result<netConn> dialTCP(const base::ContextPtr& ctx, const std::string& network,
                              const std::string& ip, int port) {
  std::string target = base::joinHostPort(ip, std::to_string(port));
  auto fail = [&](const std::string& why) {
    return base::errorf("dial %s %s: %s", network, target, why);
  };
  auto to = socketAddressOf(ip, port);
  if (!to) return fail("address is not an IP address");
  if (base::Error err = startWinsock()) return fail(err.message());
  socketHandle s = openSocket(to->family(), win::SOCK_STREAM);
  if (!s.ok()) return fail("socket: " + lastSocketError().message());
  connectOutcome done = connectWithin(ctx, s.get(), *to);
  // The context's error is wrapped rather than turned into text as fail does, so a caller can
  // still tell a cancelled dial from a refused one.
  if (done.ended) return base::errorf("dial %s %s: %w", network, target, ctx->err());
  if (done.err) return fail("connect: " + done.err.message());
  // The callers drive the socket blocking, with their own waits.
  if (base::Error err = setNonBlocking(s.get(), false)) return fail(err.message());
  return netConn(s.release());
}

// Does not read the file; openPersistentDNSCache fills the entries afterwards.
persistentDNSCache::persistentDNSCache(std::string path)
    : lookup(systemLookup), dial(dialTCP), path_(std::move(path)) {}

std::shared_ptr<persistentDNSCache> openPersistentDNSCache(const std::string& path) {
  auto cache = std::make_shared<persistentDNSCache>(path);
  if (path.empty()) return cache;
  auto text = readWholeFile(path);
  if (!text.ok()) return cache;
  // With exceptions switched off, malformed text gives a discarded value, and the cache starts
  // empty instead of failing.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return cache;
  for (auto& [host, list] : doc.items()) {
    if (!list.is_array()) continue;
    std::vector<std::string> addrs;
    for (auto& a : list) {
      if (a.is_string()) addrs.push_back(a.get<std::string>());
    }
    // No lock is needed, as the cache has not been handed to anyone yet. The strings are not
    // checked here; dialOne rejects those that are no IP address.
    cache->entries_[host] = std::move(addrs);
  }
  return cache;
}

std::vector<std::string> persistentDNSCache::cached(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(lowerTrim(host));
  return it == entries_.end() ? std::vector<std::string>{} : it->second;
}

void persistentDNSCache::remember(std::string_view host, std::string_view address) {
  std::string ip = canonicalIP(base::trimSpace(address));
  // The unspecified addresses name no particular host, so they are never stored. The test follows
  // canonicalIP, so longer spellings of "::" are caught as well.
  if (ip.empty() || ip == "0.0.0.0" || ip == "::") return;
  std::lock_guard lock(mu_);
  // Replaces the whole list: if a host had two cached addresses and the second one connected, just
  // the second remains.
  entries_[lowerTrim(host)] = {ip};
  // Writing under the lock keeps the file in step with the order of the changes in memory.
  writeLocked();
}

void persistentDNSCache::forget(std::string_view host) {
  std::lock_guard lock(mu_);
  entries_.erase(lowerTrim(host));
  writeLocked();
}

// The caller must hold mu_, since entries_ is read here. The whole document is rewritten on each
// change.
void persistentDNSCache::writeLocked() const {
  if (path_.empty()) return;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [host, list] : entries_) doc[host] = list;
  // A lost write only costs one name lookup later.
  (void)writeFileAtomic(path_, doc.dump(2));
}

base::Result<netConn> persistentDNSCache::DialContext(const base::ContextPtr& ctx,
                                                      const std::string& network,
                                                      const std::string& address) {
  std::string host, port;
  if (base::Error err = base::splitHostPort(address, host, port)) {
    return base::errorf("dial %s %s: %w", network, address, err);
  }
  // A port past 65535 would wrap into another port of the socket address.
  int portNum = 0;
  bool portOK = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // At most five digits reach stoi, so it cannot overflow: 99999 converts and is then refused by
  // the range check below.
  if (portOK) portNum = std::stoi(port);
  if (!portOK || portNum > 65535) {
    return base::errorf("dial %s %s: invalid port %q", network, address, port);
  }
  // An address literal needs neither cache nor resolver, and its success is not remembered.
  if (isIPLiteral(host)) return dial(ctx, network, canonicalIP(host), portNum);
  // This is a copy, so remember can replace the host's entry while the loop below walks the list.
  std::vector<std::string> cachedAddrs = cached(host);
  if (!cachedAddrs.empty()) {
    std::string joined;
    for (const auto& a : cachedAddrs) joined += (joined.empty() ? "" : ",") + a;
    diagnosticLogRateLimited("control-plane-resolve|" + host + "|cache", kLogInterval,
                             "control-plane resolve; host=%s cache=%s strategy=cache-first", host,
                             joined);
  } else {
    diagnosticLogRateLimited("control-plane-resolve|" + host + "|dns", kLogInterval,
                             "control-plane resolve; host=%s cache=empty strategy=dns", host);
  }

  std::set<std::string> tried;
  base::Error lastErr;
  bool attempted = false;
  auto dialOne = [&](const std::string& text) -> base::Result<netConn> {
    attempted = true;
    std::string ip = canonicalIP(base::trimSpace(text));
    bool v4 = !ip.empty() && ip.find(':') == std::string::npos;
    // A mismatch counts as an attempt: it sets the error for this address and the loops move on to
    // the next one.
    if (ip.empty() || (network == "tcp4" && !v4) || (network == "tcp6" && v4)) {
      return base::newError("address family mismatch");
    }
    auto conn = dial(ctx, network, ip, portNum);
    // Remembered on the TCP connect alone, before any TLS handshake; that is why DialTLSContext
    // has to call forget when the handshake fails.
    if (conn.ok()) remember(host, ip);
    return conn;
  };

  for (const std::string& a : cachedAddrs) {
    tried.insert(triedKey(a));
    auto conn = dialOne(a);
    if (conn.ok()) {
      diagnosticLogRateLimited("control-plane-connect|" + host + "|cache|" + a, kLogInterval,
                               "control-plane connect succeeded; host=%s source=cache address=%s",
                               host, a);
      return conn;
    }
    lastErr = conn.error();
    diagnosticLogf("control-plane cached address failed; host=%s address=%s error=%v", host, a,
                   lastErr);
  }

  auto resolved = lookup(ctx, host);
  if (!resolved.ok()) {
    diagnosticLogf("control-plane DNS failed; host=%s cached_attempts=%d error=%v", host,
                   cachedAddrs.size(), resolved.error());
    // With no cached address the resolver's error says it all; otherwise the message also tells
    // that the saved address was unreachable.
    if (cachedAddrs.empty()) return resolved.error();
    return base::errorf("сохранённый адрес недоступен, DNS также не ответил: %w", resolved.error());
  }
  for (const std::string& a : *resolved) {
    // Skips addresses that already failed from the cache. If the resolver returns nothing else,
    // lastErr still holds the cached address's failure and is returned at the end.
    if (!tried.insert(triedKey(a)).second) continue;
    auto conn = dialOne(a);
    if (conn.ok()) {
      diagnosticLogRateLimited("control-plane-connect|" + host + "|dns|" + a, kLogInterval,
                               "control-plane connect succeeded; host=%s source=dns address=%s",
                               host, a);
      return conn;
    }
    lastErr = conn.error();
    diagnosticLogf("control-plane DNS address failed; host=%s address=%s error=%v", host, a,
                   lastErr);
  }
  // Reached when the cache was empty and lookup succeeded with an empty list, which a replaced
  // lookup may do; lastErr would hold no error then.
  if (!attempted) return base::newError("DNS не вернул пригодный IP-адрес");
  return lastErr;
}

base::Result<tlsConn> persistentDNSCache::DialTLSContext(const base::ContextPtr& ctx,
                                                         const std::string& network,
                                                         const std::string& address,
                                                         const tlsConfig& config) {
  std::string host, port;
  if (base::Error err = base::splitHostPort(address, host, port)) return err;
  // Read before dialling, because DialContext stores the address it connects to, and a later look
  // would find an entry even for a host that had none.
  bool hadCached = !cached(host).empty();
  for (int attempt = 0;; ++attempt) {
    auto conn = DialContext(ctx, network, address);
    if (!conn.ok()) return conn.error();
    tlsConfig cfg = config;
    if (cfg.serverName.empty()) cfg.serverName = host;
    // The socket leaves conn here, so the handshake takes it over.
    auto tls = tlsHandshake(ctx, conn->release(), cfg);
    if (tls.ok()) return tls;
    forget(host);
    // One retry at most, and just for a host that had a cached address: pass 0 fails and forgets,
    // pass 1 finds the cache empty and uses the resolver, and its failure is final.
    if (!(hadCached && attempt == 0)) return tls.error();
  }
}

// The static's initialiser runs once even when threads race to it. Without an application data
// folder the cache lives in memory only.
std::shared_ptr<persistentDNSCache> sharedControlPlaneDNS() {
  static std::shared_ptr<persistentDNSCache> cache = [] {
    auto dir = appDataDir();
    if (!dir.ok()) return openPersistentDNSCache("");
    return openPersistentDNSCache((std::filesystem::path(*dir) / "dns-cache.json").string());
  }();
  return cache;
}

}  // namespace tessaline
