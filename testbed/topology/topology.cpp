#include "testbed/topology/topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <linux/if.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_safety.h"
#include "testbed/topology/dns_stub.h"
#include "testbed/topology/namespace_commands.h"
#include "testbed/topology/network_move.h"
#include "testbed/topology/stale_namespaces.h"
#include "testbed/topology/teredo_relay.h"

namespace tessaline::testbed {
namespace {

std::atomic<int> topologyCounter{0};

std::string netnsPath(const std::string& name) {
  return "/run/netns/" + name;
}

base::Error enterNamespace(const std::string& name) {
  int fd = ::open(netnsPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open namespace %s: %s", name, std::strerror(errno));
  int r = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (r != 0) return base::errorf("enter namespace %s: %s", name, std::strerror(e));
  return base::Error();
}

base::Error ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runCommand(argv);
  return r ? base::Error() : r.error();
}

base::Error sysctlIn(const std::string& ns, const std::string& setting) {
  auto r = runCommand({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", setting});
  return r ? base::Error() : r.error();
}

}  // namespace

base::Error ipIn(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return ip(argv);
}

base::Result<std::unique_ptr<NamespaceScope>> NamespaceScope::enter(const std::string& netnsName) {
  int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return base::errorf("save namespace: %s", std::strerror(errno));
  if (base::Error e = enterNamespace(netnsName)) {
    ::close(previous);
    return e;
  }
  return std::unique_ptr<NamespaceScope>(new NamespaceScope(previous));
}

NamespaceScope::~NamespaceScope() {
  if (previous_ >= 0) {
    ::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
  }
}

bool topologySupported() {
  if (::geteuid() != 0) return false;
  auto r = runCommand({"ip", "-V"});
  return r.ok();
}

std::vector<std::string> Topology::vpnNodeAddresses() {
  return {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13"};
}
std::string Topology::dnsServerAddress() {
  return "198.51.100.53";
}
std::string Topology::internetHostAddress() {
  return "192.0.2.80";
}

std::string Topology::externalIPServiceURL() {
  return "http://" + internetHostAddress() + ":" + std::to_string(kExternalIPPort) + "/";
}

base::Error Topology::runOnThreadIn(const std::string& netns,
                                    const std::function<base::Error()>& fn) const {
  base::Error result;
  std::thread t([&] {
    if (base::Error e = enterNamespace(netns)) {
      result = e;
      return;
    }
    result = fn();
  });
  t.join();
  return result;
}

base::Result<int> Topology::runInClient(const std::function<int()>& fn) const {
  std::string hostDir = hostDir_;
  auto child = ChildProcess::run(
      [&] {
        ::setenv("TESSALINE_WINSIM_DIR", hostDir.c_str(), 1);
        return fn();
      },
      client_);
  if (!child) return base::wrap("run in client", child.error());
  int code = child->wait();
  if (code > 128) return base::errorf("client child died (signal %d)", code - 128);
  return code;
}

base::Error Topology::addNamespace(const std::string& name) {
  if (base::Error e = ip({"netns", "add", name})) return e;
  namespaces_.push_back(name);
  winsim::NamespaceMark mark;
  base::Error err = runOnThreadIn(name, [&]() -> base::Error {
    auto m = winsim::markCurrentNetworkNamespace(name);
    if (!m) return m.error();
    mark = *m;
    return base::Error();
  });
  if (err) return err;
  marks_.push_back(mark);
  return ipIn(name, {"link", "set", "lo", "up"});
}

base::Result<std::unique_ptr<Topology>> Topology::build(const TopologyOptions& options) {
  reapStale();
  std::unique_ptr<Topology> t(new Topology);
  base::Error e = t->create(options);
  if (!e) e = t->finishVariant(options);
  if (e) {
    t->teardown();
    return base::wrap("build topology", e);
  }
  return t;
}

base::Error Topology::create(const TopologyOptions& options) {
  int n = ++topologyCounter;
  client_ = ownedName("tslc", n);
  isp_ = ownedName("tsli", n);
  internet_ = ownedName("tsln", n);
  hostDir_ = options.hostDir;
  if (hostDir_.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (ownedName("tsl-host", n) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return base::errorf("host folder: %s", std::strerror(errno));
    hostDir_ = tmpl;
    ownHostDir_ = true;
  }
  ::setenv("TESSALINE_WINSIM_DIR", hostDir_.c_str(), 1);

  for (auto* ns : {&client_, &isp_, &internet_})
    if (base::Error e = addNamespace(*ns)) return e;
  // The kernel never routes into a link without carrier (a TUN whose tunnel is
  // down), as the host reports such an interface disconnected.
  for (const char* setting : {"net.ipv4.conf.all.ignore_routes_with_linkdown=1",
                              "net.ipv4.conf.default.ignore_routes_with_linkdown=1",
                              "net.ipv6.conf.all.ignore_routes_with_linkdown=1",
                              "net.ipv6.conf.default.ignore_routes_with_linkdown=1"})
    if (base::Error e = sysctlIn(client_, setting)) return e;

  // Physical adapters: veth pairs made inside the namespaces.
  struct Plan {
    std::string name, peer, alias, description, a4, g4, a6, g6;
    uint32_t type, medium, metric;
    bool trusted;
  };
  std::vector<Plan> plans{{"eth0", "cl0", "Ethernet", "Intel(R) Ethernet Connection I219-V",
                           "192.168.1.2", "192.168.1.1", "2001:db8:1::2", "2001:db8:1::1", 6, 14,
                           25, true}};
  if (options.variant == Variant::wifiPlusEthernet)
    plans.push_back({"wlan0", "cl1", "Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", "192.168.2.2",
                     "192.168.2.1", "2001:db8:2::2", "2001:db8:2::1", 71, 9, 35, true});
  if (options.variant == Variant::untrustedVirtualWins)
    plans.push_back({"vnic0", "cl1", "Other VPN", "Other VPN Virtual Adapter", "10.66.0.2",
                     "10.66.0.1", "", "", 53, 0, 1, false});
  for (auto& p : plans) {
    if (base::Error e = ipIn(client_, {"link", "add", p.name, "type", "veth", "peer", "name",
                                       p.peer, "netns", isp_}))
      return e;
    std::string ispSide4 = p.g4 + "/24", ispSide6 = p.g6 + "/64";
    for (auto& cmd : std::vector<std::vector<std::string>>{{"addr", "add", ispSide4, "dev", p.peer},
                                                           {"link", "set", p.peer, "up"}}) {
      if (base::Error e = ipIn(isp_, cmd)) return e;
    }
    if (!p.g6.empty())
      if (base::Error e = ipIn(isp_, {"addr", "add", ispSide6, "dev", p.peer, "nodad"})) return e;
    if (base::Error e = ipIn(client_, {"link", "set", p.name, "up"})) return e;
    PhysicalAdapter a;
    a.kernelName = p.name;
    a.alias = p.alias;
    a.address4 = p.a4;
    a.gateway4 = p.g4;
    a.address6 = p.a6;
    a.gateway6 = p.g6;
    a.trusted = p.trusted;
    a.interfaceMetric = p.metric;
    a.ispPeer = p.peer;
    adapters_.push_back(a);
  }

  // ISP: node addresses, the DNS server, forwarding, the link to the internet host.
  for (auto& addr : vpnNodeAddresses())
    if (base::Error e = ipIn(isp_, {"addr", "add", addr + "/32", "dev", "lo"})) return e;
  if (base::Error e = ipIn(isp_, {"addr", "add", dnsServerAddress() + "/32", "dev", "lo"}))
    return e;
  if (base::Error e = ipIn(internet_, {"link", "add", "up0", "type", "veth", "peer", "name",
                                       "inet0", "netns", isp_}))
    return e;
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"addr", "add", "192.0.2.1/24", "dev", "inet0"}, {"link", "set", "inet0", "up"}})
    if (base::Error e = ipIn(isp_, cmd)) return e;
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"addr", "add", internetHostAddress() + "/24", "dev", "up0"},
           {"link", "set", "up0", "up"},
           {"route", "add", "default", "via", "192.0.2.1"}})
    if (base::Error e = ipIn(internet_, cmd)) return e;
  if (base::Error e = sysctlIn(isp_, "net.ipv4.ip_forward=1")) return e;
  if (base::Error e = sysctlIn(isp_, "net.ipv6.conf.all.forwarding=1")) return e;
  auto dns = DnsServer::start(isp_, dnsServerAddress());
  if (!dns) return dns.error();
  dns_ = std::move(*dns);
  dns_->setRecord("internet.test", internetHostAddress());
  if (base::Error e = startWhoamiIn(internet_, whoami_)) return e;
  auto externalIP = ExternalIPService::start(internet_);
  if (!externalIP) return externalIP.error();
  externalIP_ = std::move(*externalIP);

  if (base::Error e = configureClient(options)) return e;
  return startStub();
}

base::Error Topology::startStub() {
  auto stub = startHostStub(client_);
  if (!stub) return stub.error();
  stub_ = std::move(*stub);
  resolvConf_ = true;
  return writeNamespaceResolvConf(client_);
}

// Links report their carrier a moment after they are set up; the topology
// is handed out only once every link of the namespace is running.
base::Error waitLinksRunning() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<winsim::net::Link> links;
    if (int e = winsim::net::nlDumpLinks(links)) return base::errorf("links: %s", std::strerror(e));
    std::string waiting;
    for (auto& l : links)
      if ((l.flags & IFF_UP) && !(l.flags & IFF_RUNNING)) waiting = l.name;
    if (waiting.empty()) return base::Error();
    if (std::chrono::steady_clock::now() > deadline)
      return base::errorf("link %s does not come up", waiting);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Error Topology::configureClient(const TopologyOptions& options) {
  for (auto* ns : {&isp_, &internet_})
    if (base::Error e = runOnThreadIn(*ns, waitLinksRunning)) return e;
  base::Error err = runOnThreadIn(client_, [&]() -> base::Error {
    if (base::Error e = waitLinksRunning()) return e;
    for (size_t i = 0; i < adapters_.size(); ++i) {
      PhysicalAdapter& a = adapters_[i];
      winsim::netadmin::InterfaceSpec spec;
      spec.kernelName = a.kernelName;
      spec.alias = a.alias;
      spec.metric = a.interfaceMetric;
      if (a.trusted) {
        bool wifi = a.alias == "Wi-Fi";
        spec.description =
            wifi ? "Intel(R) Wi-Fi 6 AX201 160MHz" : "Intel(R) Ethernet Connection I219-V";
        spec.type = wifi ? 71 : 6;
        spec.physicalMedium = wifi ? 9 : 14;
        spec.mediaType = wifi ? 16 : 0;
        spec.hardware = true;
        spec.pnpInstanceId =
            base::sprintf("PCI\\VEN_8086&DEV_15BC&SUBSYS_00008086&REV_10\\3&11583659&0&%X",
                          0xF0 + static_cast<int>(i));
        spec.pnpService = wifi ? "Netwtw10" : "e1dexpress";
        spec.pnpClassGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";
        spec.dhcpDns4 = {dnsServerAddress()};
      } else {
        spec.description = "Other VPN Virtual Adapter";
        spec.type = 53;
        spec.physicalMedium = 0;
      }
      auto luid = winsim::netadmin::registerInterface(spec);
      if (!luid) return base::wrap(a.kernelName, luid.error());
      a.luid = *luid;
      auto guid = winsim::netadmin::guidOfLuid(a.luid);
      if (!guid) return guid.error();
      a.guid = *guid;
      win::MIB_IF_ROW2 row{};
      row.InterfaceLuid.Value = a.luid;
      if (win::DWORD e = win::GetIfEntry2(&row)) return base::winError(e);
      a.networkGuid = winsim::net::guidString(row.NetworkGuid);
      // Addresses through the host, as DHCP and SLAAC would give them.
      for (auto [addr, len] : {std::pair{a.address4, a.prefix4}, std::pair{a.address6, 64}}) {
        if (addr.empty()) continue;
        win::MIB_UNICASTIPADDRESS_ROW ur;
        win::InitializeUnicastIpAddressEntry(&ur);
        ur.InterfaceLuid.Value = a.luid;
        ur.Address = sockaddrOf(addr);
        ur.OnLinkPrefixLength = static_cast<win::UINT8>(len);
        if (win::DWORD e = win::CreateUnicastIpAddressEntry(&ur))
          return base::wrap(base::sprintf("address %s", addr), base::winError(e));
      }
      if (base::Error e = addDefaultRoute(a.luid, a.gateway4, 0)) return e;
      if (!a.gateway6.empty())
        if (base::Error e = addDefaultRoute(a.luid, a.gateway6, 0)) return e;
    }
    return base::Error();
  });
  if (err) return err;
  if (base::Error e = addInternetIPv6()) return e;
  return options.teredo ? startTeredo(options) : base::Error();
}

base::Error Topology::changePhysicalNetwork(size_t index) {
  auto cycle = cycleOf(index);
  if (!cycle) return base::wrap("change physical network", cycle.error());
  NetworkCycle& c = **cycle;
  PhysicalAdapter& a = adapters_[index];
  const PhysicalNetwork& from = c.now();
  const PhysicalNetwork& to = c.networks[c.nextIndex()];
  // On the calling thread, which each scope gives back its namespace: a
  // thread of its own per half would cost more than the change itself.
  auto in = [](const std::string& ns, const std::function<base::Error()>& fn) {
    auto scope = NamespaceScope::enter(ns);
    return scope ? fn() : scope.error();
  };
  base::Error err = in(isp_, [&] { return readdressIspSide(a.ispPeer, &from, to); });
  if (!err) err = in(client_, [&] { return moveHostAdapter(a.luid, &from, to); });
  if (err) return base::wrap("change physical network", err);
  c.current = c.nextIndex();
  ++c.changes;
  a.address4 = to.address4;
  a.gateway4 = to.gateway4;
  a.prefix4 = to.prefix4;
  a.address6 = to.address6;
  a.gateway6 = to.gateway6;
  a.networkGuid = to.networkGuid;
  return base::Error();
}

base::Error Topology::teardown() {
  std::vector<base::Error> errs;
  stub_.reset();
  dns_.reset();
  if (resolvConf_) errs.push_back(removeNamespaceResolvConf(client_));
  resolvConf_ = false;
  stopTeredo();
  whoami_.reset();
  externalIP_.reset();
  // Each mark goes before its namespace: once the namespace is gone its
  // inode number may come back for another test's namespace at once.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    for (auto& m : marks_)
      if (m.name == *it) errs.push_back(winsim::unmarkNetworkNamespace(m));
    errs.push_back(ip({"netns", "del", *it}));
  }
  namespaces_.clear();
  marks_.clear();
  if (ownHostDir_) {
    std::error_code ec;
    std::filesystem::remove_all(hostDir_, ec);
    ownHostDir_ = false;
  }
  return base::join(errs);
}

Topology::~Topology() {
  teardown();
}

}  // namespace tessaline::testbed
