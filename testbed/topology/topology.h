// Network topologies of the testbed: a "client" namespace that is the
// simulated Windows host, an "ISP" namespace with the VPN node addresses and
// the DNS server, and an "internet" host behind it. Names carry the process
// id and start time, so suites run side by side and what a killed one left
// is found; the machine's own namespace is never touched (links are created
// inside the test namespaces).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/winsim/net_safety.h"
#include "testbed/external-ip/external_ip_service.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/dns_server.h"
#include "testbed/topology/network_pool.h"
#include "testbed/whoami/whoami_service.h"

namespace tessaline::testbed {

class TeredoEndpoint;

// Runs the calling thread in a namespace until the scope ends.
class NamespaceScope {
 public:
  static base::Result<std::unique_ptr<NamespaceScope>> enter(const std::string& netnsName);
  ~NamespaceScope();
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;

 private:
  explicit NamespaceScope(int previous) : previous_(previous) {}
  int previous_;
};

// True when this process may build topologies (root, namespaces available).
bool topologySupported();

enum class Variant {
  ethernet,              // one wired adapter
  wifiPlusEthernet,      // a wired and a wireless adapter, wired preferred
  untrustedVirtualWins,  // a wired adapter and a non-hardware virtual adapter with the best default
                         // route
  ethernetStaticDns,     // one wired adapter with name servers set by hand (staticDnsServers())
};

struct TopologyOptions {
  Variant variant = Variant::ethernet;
  // The Teredo interface on a TUN link, with its pump to the relay.
  bool teredo = true;
  // Its interface and network GUIDs all zero.
  bool teredoBlankIdentity = false;
  // The client's host folder; TESSALINE_WINSIM_DIR is set to it for this
  // process. Empty: a fresh folder under the temporary directory.
  std::string hostDir;
};

struct PhysicalAdapter {
  std::string kernelName;  // in the client namespace
  std::string alias;       // "Ethernet", "Wi-Fi", ...
  uint64_t luid = 0;
  std::string guid, networkGuid;
  std::string address4, gateway4;  // e.g. 192.168.1.2, 192.168.1.1
  int prefix4 = 24;
  std::string address6, gateway6;
  bool trusted = true;
  uint32_t interfaceMetric = 25;
  std::string ispPeer;  // the other end of its link, in the ISP namespace
};

class Topology {
 public:
  static base::Result<std::unique_ptr<Topology>> build(const TopologyOptions& options);
  ~Topology();  // tears down what is left
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Removes the namespaces, each after its mark; safe to call twice.
  base::Error teardown();

  const std::string& clientNamespace() const { return client_; }
  const std::string& ispNamespace() const { return isp_; }
  const std::string& internetNamespace() const { return internet_; }
  const std::string& hostDir() const { return hostDir_; }
  const std::vector<PhysicalAdapter>& adapters() const { return adapters_; }
  uint64_t teredoLuid() const { return teredoLuid_; }
  // The Teredo interface's kernel link and address in the client namespace,
  // and its pump (null without Teredo).
  static std::string teredoKernelName();  // teredo0
  const std::string& teredoAddress() const { return teredoAddress_; }
  const TeredoEndpoint* teredoPump() const { return teredoPump_.get(); }

  // Addresses in the ISP namespace where the VPN nodes listen.
  static std::vector<std::string> vpnNodeAddresses();  // 203.0.113.10 ...
  static std::string dnsServerAddress();               // 198.51.100.53
  static std::string internetHostAddress();            // 192.0.2.80
  // The internet host's IPv6: one reached by ordinary routing, and one in
  // the Teredo prefix that only the Teredo relay carries.
  static std::string internetHostAddress6();        // 2001:db8:80::80
  static std::string internetHostTeredoAddress6();  // 2001:0:c000:250::80
  // Where the Teredo relay listens, at UDP 3544, in the ISP namespace.
  static std::string teredoRelayAddress();  // 198.51.100.35
  // The DNS server at dnsServerAddress(); it knows "internet.test" from the start.
  DnsServer& dns() const { return *dns_; }
  // The internet host's who-am-i service.
  WhoamiService& whoami() const { return *whoami_; }
  // Its external-IP service and the address a client asks it at.
  ExternalIPService& externalIP() const { return *externalIP_; }
  static std::string externalIPServiceURL();  // http://192.0.2.80:8080/
  // The client namespace's stub resolver at 127.0.0.53, named by its
  // /etc/netns resolv.conf; it answers through the host's DNS client.
  DnsServer& stub() const { return *stub_; }

  // The machine moves adapter i to the next network of its pool (a cycle of
  // kNetworksPerAdapter, the first being where it started): new addresses and
  // gateways of both families, default routes replaced, the network's own
  // network GUID and DHCP name servers in the host state, the ISP side
  // re-addressed. Repeats without limit.
  base::Error changePhysicalNetwork(size_t adapterIndex);
  // The network adapter i is on now.
  base::Result<PhysicalNetwork> currentNetwork(size_t adapterIndex);

  // The cable of adapter i is pulled (its ISP-side peer goes down, so the
  // adapter loses carrier and the host reports it disconnected) or plugged
  // back; each returns once the client namespace sees the new carrier state.
  base::Error unplugAdapter(size_t adapterIndex);
  base::Error plugAdapter(size_t adapterIndex);
  // A wired adapter appears at run time with a fresh LUID, GUID and the given
  // alias, on a network of its own with DHCP name servers; its index.
  base::Result<size_t> hotAddAdapter(const std::string& alias);
  // Another program's virtual adapter (not hardware, so untrusted) appears
  // the same way, its default routes at the given interface metric.
  base::Result<size_t> hotAddVirtualAdapter(const std::string& alias, uint32_t interfaceMetric);
  // The DHCP server of adapter i's current network hands out other name servers.
  base::Error changeDhcpDns(size_t adapterIndex, const std::vector<std::string>& servers4);
  // The name servers the ethernetStaticDns variant sets by hand.
  static std::vector<std::string> staticDnsServers();  // 198.51.100.54, 198.51.100.55
  // The ISP's router on adapter i's link sends a real router advertisement
  // from fe80::1 with the given router lifetime (0 withdraws it); returns once
  // the client kernel holds (or dropped) the default route it gives.
  base::Error advertiseIpv6Router(size_t adapterIndex, uint16_t routerLifetimeSeconds);
  static std::string ipv6RouterAddress();  // fe80::1

  // Runs fn in a child process inside the client namespace with
  // TESSALINE_WINSIM_DIR set; its exit code (or an error when it died).
  base::Result<int> runInClient(const std::function<int()>& fn) const;
  // Runs fn on a thread inside the namespace; its result.
  base::Error runOnThreadIn(const std::string& netns, const std::function<base::Error()>& fn) const;

 private:
  Topology() = default;
  base::Error create(const TopologyOptions& options);
  base::Error addNamespace(const std::string& name);
  base::Error configureClient(const TopologyOptions& options);
  base::Error startStub();
  base::Error addInternetIPv6();
  base::Error startTeredo(const TopologyOptions& options);
  void stopTeredo();
  base::Error finishVariant(const TopologyOptions& options);
  base::Result<NetworkCycle*> cycleOf(size_t adapterIndex);
  base::Error setCarrier(size_t adapterIndex, bool up);
  base::Result<size_t> hotAdd(const std::string& alias, bool trusted, uint32_t interfaceMetric);

  std::string client_, isp_, internet_, hostDir_;
  bool ownHostDir_ = false;
  std::vector<std::string> namespaces_;
  std::vector<winsim::NamespaceMark> marks_;
  std::vector<PhysicalAdapter> adapters_;
  uint64_t teredoLuid_ = 0;
  std::string teredoAddress_;
  std::unique_ptr<TeredoEndpoint> teredoRelay_, teredoPump_;
  std::vector<std::unique_ptr<NetworkCycle>> cycles_;  // by adapter, made at its first change
  bool poolResolvers_ = false;
  std::unique_ptr<DnsServer> dns_;
  std::unique_ptr<DnsServer> stub_;
  bool resolvConf_ = false;
  std::unique_ptr<WhoamiService> whoami_;          // on the internet host, ports in whoami_reply.h
  std::unique_ptr<ExternalIPService> externalIP_;  // on the internet host
};

}  // namespace tessaline::testbed
