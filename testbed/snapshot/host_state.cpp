// The simulated host's own records, read from its state folder as they are
// stored: interface records and the registry's name server values.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "testbed/snapshot/sections.h"

namespace tessaline::testbed::snapshot {
namespace {

using nlohmann::json;

// A missing document is an empty one, as the host reads it.
base::Result<json> document(const std::string& hostDir, const std::string& name) {
  std::string path = hostDir + "/state/" + name + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::errorf("%s is corrupt", path);
  return doc;
}

std::string list(const json& r, const char* key) {
  std::vector<std::string> items;
  if (auto it = r.find(key); it != r.end() && it->is_array())
    for (const auto& x : *it)
      if (x.is_string()) items.push_back(x.get<std::string>());
  return base::joinStrings(items, ",");
}

std::string field(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return "-";
  return it->is_string() ? base::quote(it->get<std::string>()) : it->dump();
}

std::string interfaceLine(const json& r) {
  std::string s = base::sprintf("if luid=%#x", r.value("luid", uint64_t{0}));
  for (const char* key : {"ifindex", "kernelName", "alias", "guid", "networkGuid", "type",
                          "hardware", "metric4", "autoMetric4", "metric6", "autoMetric6", "mtu6",
                          "disableDefaultRoutes6", "search4", "search6"})
    s += base::sprintf(" %s=%s", key, field(r, key));
  for (const char* key : {"dns4", "dns6", "dhcpDns4", "dhcpDns6"})
    s += base::sprintf(" %s=%s", key, list(r, key));
  if (r.value("virtual", false) || r.value("teredoLink", false))
    for (const char* key :
         {"teredoLink", "connected", "teredoNextHop", "teredoRouteMetric", "virtualMtu"})
      s += base::sprintf(" %s=%s", key, field(r, key));
  return s;
}

std::string valueText(const json& v) {
  auto bytes = base::hexDecode(v.value("data", ""));
  if (!bytes) return "<damaged>";
  uint32_t type = v.value("type", 0u);
  if (type == 4 && bytes->size() == 4)  // REG_DWORD
    return std::to_string(uint32_t((*bytes)[0]) | uint32_t((*bytes)[1]) << 8 |
                          uint32_t((*bytes)[2]) << 16 | uint32_t((*bytes)[3]) << 24);
  if (type == 1 || type == 2 || type == 7) {  // the string kinds
    std::u16string w;
    for (size_t i = 0; i + 1 < bytes->size(); i += 2)
      w.push_back(static_cast<char16_t>((*bytes)[i] | (*bytes)[i + 1] << 8));
    while (!w.empty() && w.back() == 0) w.pop_back();
    for (auto& c : w)
      if (c == 0) c = u'|';  // between the strings of a multi-string
    return base::quote(base::fromUtf16(w));
  }
  return "hex:" + v.value("data", "");
}

const json* child(const json& node, const std::string& folded) {
  auto keys = node.find("keys");
  if (keys == node.end() || !keys->is_object()) return nullptr;
  auto it = keys->find(folded);
  return it == keys->end() ? nullptr : &*it;
}

}  // namespace

base::Error hostRecords(const std::string& hostDir, Lines& out) {
  auto doc = document(hostDir, "net");
  if (!doc) return base::wrap("host records", doc.error());
  if (auto it = doc->find("interfaces"); it != doc->end() && it->is_array())
    for (const auto& r : *it) out.push_back(interfaceLine(r));
  if (doc->contains("dnsFlushes")) out.push_back("host dnsFlushes=" + (*doc)["dnsFlushes"].dump());
  return base::Error();
}

base::Error registryNameServers(const std::string& hostDir, Lines& out) {
  auto doc = document(hostDir, "registry-hklm");
  if (!doc) return base::wrap("registry", doc.error());
  for (const char* service : {"tcpip", "tcpip6"}) {
    const json* node = &*doc;
    for (const std::string& part : std::vector<std::string>{
             "system", "currentcontrolset", "services", service, "parameters", "interfaces"})
      if (node) node = child(*node, part);
    if (!node || !node->contains("keys")) continue;
    for (const auto& [name, key] : (*node)["keys"].items()) {
      auto values = key.find("values");
      if (values == key.end() || !values->is_array()) continue;
      for (const auto& v : *values)
        out.push_back(
            base::sprintf("reg %s\\%s %s=%s", service, name, v.value("name", ""), valueText(v)));
    }
  }
  return base::Error();
}

}  // namespace tessaline::testbed::snapshot
