#include "testbed/topology/dns_stub.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "platform/win/ws2tcpip.h"
#include "platform/winsim/dns_client.h"

namespace tessaline::testbed {
namespace {

std::filesystem::path folderOf(const std::string& netns) {
  return std::filesystem::path("/etc/netns") / netns;
}

DnsReply throughHost(const base::dns::question& q, int cancelFd) {
  DnsReply reply;
  bool v6 = q.qtype == base::dns::kTypeAAAA;
  if (q.qclass != base::dns::kClassIN || (!v6 && q.qtype != base::dns::kTypeA)) {
    reply.rcode = base::dns::kRcodeNotImp;
    return reply;
  }
  winsim::dns::Request req;
  req.name = q.name;
  req.types = {q.qtype};
  req.cancelFd = cancelFd;
  winsim::dns::Answer a = winsim::dns::resolve(req).at(0);
  switch (a.status) {
    case 0:
      for (const auto& addr : a.addrs)
        reply.answers.push_back(
            {q.qtype, a.ttl,
             std::vector<uint8_t>(addr.b.begin(), addr.b.begin() + long(addr.size()))});
      break;
    case win::WSAHOST_NOT_FOUND:
      reply.rcode = base::dns::kRcodeNxDomain;
      break;
    case win::WSANO_DATA:
      break;
    default:
      reply.rcode = base::dns::kRcodeServFail;
  }
  return reply;
}

}  // namespace

base::Result<std::unique_ptr<DnsServer>> startHostStub(const std::string& clientNamespace) {
  auto s = DnsServer::start(clientNamespace, kStubAddress, 53, throughHost);
  if (!s) return base::wrap("stub resolver", s.error());
  return s;
}

base::Error writeNamespaceResolvConf(const std::string& netns) {
  if (netns.empty() || netns.find('/') != std::string::npos || netns[0] == '.')
    return base::errorf("resolv.conf: bad namespace name %q", netns);
  std::error_code ec;
  std::filesystem::path dir = folderOf(netns);
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::errorf("resolv.conf: create %s: %s", dir.string(), ec.message());
  std::ofstream out(dir / "resolv.conf", std::ios::trunc);
  out << "nameserver " << kStubAddress << "\n";
  out.close();
  if (!out) return base::errorf("resolv.conf: write in %s failed", dir.string());
  return base::Error();
}

base::Error removeNamespaceResolvConf(const std::string& netns) {
  if (netns.empty() || netns.find('/') != std::string::npos || netns[0] == '.')
    return base::errorf("resolv.conf: bad namespace name %q", netns);
  std::error_code ec;
  std::filesystem::remove_all(folderOf(netns), ec);
  if (ec) return base::errorf("resolv.conf: remove %s: %s", folderOf(netns).string(), ec.message());
  return base::Error();
}

}  // namespace tessaline::testbed
