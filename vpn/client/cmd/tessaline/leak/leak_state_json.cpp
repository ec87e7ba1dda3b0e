/*
 * Turns a leak-state record into JSON text and back. Encoding builds an object through one helper
 * per record kind and leaves out optional values that are empty or false. Decoding parses the text
 * without exceptions and reads it through fields objects, which all write to one shared error, so
 * the first failure silences every later read, in nested records too. A record is returned only
 * when that error is still unset. Types, number ranges and address syntax are checked here;
 * whether the values make sense is not.
 */
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace tessaline {
namespace {

using orderedJSON = nlohmann::ordered_json;

// An invalid address becomes an empty text, which readAddress takes as no address again, so an
// unset next hop survives a round trip.
std::string addressText(const base::ipAddress& a) {
  return a.isValid() ? a.String() : "";
}

orderedJSON addressList(const std::vector<base::ipAddress>& list) {
  // Started as an array on purpose: a default-constructed JSON value is null, and an empty list
  // would then be written as null, not as [].
  orderedJSON out = orderedJSON::array();
  for (const auto& a : list) out.push_back(addressText(a));
  return out;
}

orderedJSON encodeRouteV4(const defaultRouteState& r) {
  orderedJSON o = orderedJSON::object();
  // The LUID, next hop and metric are written even when zero or unset; the optional GUID is
  // dropped, since an absent key decodes to the same empty text.
  o["luid"] = r.luid.value();
  o["next_hop"] = addressText(r.nextHop);
  o["route_metric"] = r.routeMetric;
  if (!r.networkGUID.empty()) o["network_guid"] = r.networkGUID;
  return o;
}

orderedJSON encodeRouteV6(const defaultRouteV6& r) {
  orderedJSON o = orderedJSON::object();
  o["luid"] = r.luid.value();
  o["next_hop"] = addressText(r.nextHop);
  o["route_metric"] = r.routeMetric;
  if (!r.barrierKind.empty()) o["barrier_kind"] = r.barrierKind;
  if (r.barrierAcquired) o["barrier_acquired"] = true;
  if (!r.interfaceGUID.empty()) o["interface_guid"] = r.interfaceGUID;
  if (!r.networkGUID.empty()) o["network_guid"] = r.networkGUID;
  if (!r.additionalRoutes.empty()) {
    orderedJSON list = orderedJSON::array();
    // Folded routes must be flat. This recursion would write deeper levels as well, but
    // decodeAdditionalRouteV6 refuses them and with them the whole record.
    for (const auto& a : r.additionalRoutes) list.push_back(encodeRouteV6(a));
    o["additional_routes"] = std::move(list);
  }
  if (r.snapshotComplete) o["snapshot_complete"] = true;
  return o;
}

orderedJSON encodeDNS(const interfaceDNS& d) {
  orderedJSON o = orderedJSON::object();
  o["luid"] = d.luid.value();
  if (!d.networkGUID.empty()) o["network_guid"] = d.networkGUID;
  // Written even when empty, as [], unlike blocked_servers, which is left out.
  o["servers"] = addressList(d.servers);
  if (!d.blockedServers.empty()) o["blocked_servers"] = addressList(d.blockedServers);
  if (d.automaticIPv4) o["automatic_ipv4"] = true;
  if (d.automaticIPv6) o["automatic_ipv6"] = true;
  // Not in the older layout; the DNS restore proves the adapter by it too.
  if (!d.interfaceGUID.empty()) o["interface_guid"] = d.interfaceGUID;
  return o;
}

// Reads the members of one object; the first failure sticks.
class fields {
 public:
  // A null document passes as an object without members, so a null list entry yields a zero
  // record. An error that is already set is left as it is, and then the type is not tested at all.
  fields(const nlohmann::json& doc, std::string path, base::Error& err)
      : doc_(doc), path_(std::move(path)), err_(err) {
    if (!err_ && !doc_.is_object() && !doc_.is_null()) fail("", "an object");
  }

  // The member when present and not null.
  const nlohmann::json* member(std::string_view key) const {
    // Every reader below gets its value here, so this test on the error is what turns them all
    // into no-ops after the first failure.
    if (err_ || !doc_.is_object()) return nullptr;
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return nullptr;
    // Points into the parsed document, so it is valid only while that document lives unchanged.
    return &*it;
  }
  // Builds the place named in error texts. The root path "leak state" becomes "leak
  // state.gateways_v4", the list reader adds "[0]", and the LUID of that entry is then reported as
  // "leak state.gateways_v4[0].luid".
  std::string at(std::string_view key) const { return path_ + "." + std::string(key); }

  void flag(std::string_view key, bool& out) {
    if (auto* v = member(key)) {
      if (!v->is_boolean()) return fail(key, "a boolean");
      out = v->get<bool>();
    }
  }
  void luid(std::string_view key, interfaceLUID& out) {
    if (auto* v = member(key)) {
      // Exact: an unsigned integer token, never a float or a negative one.
      if (!v->is_number_unsigned()) return fail(key, "an unsigned 64-bit integer");
      out = interfaceLUID(v->get<uint64_t>());
    }
  }
  void metric(std::string_view key, uint32_t& out) {
    if (auto* v = member(key)) {
      // The range is tested at 64 bits before the cast below; 4294967296 would otherwise be
      // narrowed to a metric of 0. The type test has to come first, as it makes the 64-bit read
      // valid.
      if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return fail(key, "an unsigned 32-bit integer");
      }
      out = static_cast<uint32_t>(v->get<uint64_t>());
    }
  }
  void text(std::string_view key, std::string& out) {
    if (auto* v = member(key)) {
      if (!v->is_string()) return fail(key, "a string");
      out = v->get<std::string>();
    }
  }
  void address(std::string_view key, base::ipAddress& out) {
    if (auto* v = member(key)) readAddress(*v, at(key), out);
  }
  void addresses(std::string_view key, std::vector<base::ipAddress>& out) {
    if (auto* v = member(key)) {
      if (!v->is_array()) return fail(key, "a list");
      // Ends after the entry that failed. That entry is still appended, which does no harm because
      // decodeLeakState drops the whole record on an error.
      for (size_t i = 0; i < v->size() && !err_; ++i) {
        // A fresh value for each entry, since readAddress leaves its output untouched for a null
        // or an empty text; a shared one would repeat the previous address.
        base::ipAddress a;
        readAddress((*v)[i], base::sprintf("%s[%d]", at(key), i), a);
        // An empty text reads as no address and is kept as such.
        out.push_back(a);
      }
    }
  }
  // Decodes each entry with decodeOne, which gets the entry, its indexed path and the shared
  // error. Because the error is shared, a failure deep inside one entry also ends this loop.
  template <class T, class F>
  void list(std::string_view key, std::vector<T>& out, F decodeOne) {
    if (auto* v = member(key)) {
      if (!v->is_array()) return fail(key, "a list");
      for (size_t i = 0; i < v->size() && !err_; ++i) {
        out.push_back(decodeOne((*v)[i], base::sprintf("%s[%d]", at(key), i), err_));
      }
    }
  }

  // Keeps an earlier error. An empty key blames the object itself, as in "leak state.dns[2] is not
  // an object".
  void fail(std::string_view key, std::string_view want) {
    if (!err_) err_ = base::errorf("%s is not %s", key.empty() ? path_ : at(key), want);
  }

 private:
  // Null and empty text both mean no address and are not errors; only a value that is not a
  // string, or a text that does not parse, sets the error.
  void readAddress(const nlohmann::json& v, const std::string& where, base::ipAddress& out) {
    if (err_ || v.is_null()) return;
    if (!v.is_string()) {
      err_ = base::errorf("%s is not an address text", where);
      return;
    }
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty()) return;
    auto parsed = base::ipAddress::parse(t);
    if (!parsed) {
      err_ = base::errorf("%s: invalid IP address %q", where, t);
      return;
    }
    out = *parsed;
  }

  // The document and the error are borrowed and must outlive this object; only the path is a copy.
  const nlohmann::json& doc_;
  std::string path_;
  base::Error& err_;
};

// Returns whatever was read up to a failure, so the result counts only while err is unset. The
// parameters are those that fields::list passes to its decodeOne.
defaultRouteState decodeRouteV4(const nlohmann::json& doc, const std::string& path,
                                base::Error& err) {
  defaultRouteState r;
  fields f(doc, path, err);
  f.luid("luid", r.luid);
  f.address("next_hop", r.nextHop);
  f.metric("route_metric", r.routeMetric);
  f.text("network_guid", r.networkGUID);
  return r;
}

// Declared ahead because the two IPv6 decoders call each other: a route decodes its folded entries
// with this one, which hands each entry back to decodeRouteV6.
defaultRouteV6 decodeAdditionalRouteV6(const nlohmann::json& doc, const std::string& path,
                                       base::Error& err);

defaultRouteV6 decodeRouteV6(const nlohmann::json& doc, const std::string& path, base::Error& err) {
  defaultRouteV6 r;
  fields f(doc, path, err);
  f.luid("luid", r.luid);
  f.address("next_hop", r.nextHop);
  f.metric("route_metric", r.routeMetric);
  f.text("barrier_kind", r.barrierKind);
  f.flag("barrier_acquired", r.barrierAcquired);
  f.text("interface_guid", r.interfaceGUID);
  f.text("network_guid", r.networkGUID);
  f.list("additional_routes", r.additionalRoutes, decodeAdditionalRouteV6);
  f.flag("snapshot_complete", r.snapshotComplete);
  return r;
}

// Folded snapshots are one level deep; deeper nesting is nothing this program
// writes and would only make the reader recurse.
defaultRouteV6 decodeAdditionalRouteV6(const nlohmann::json& doc, const std::string& path,
                                       base::Error& err) {
  if (!err && doc.is_object()) {
    auto it = doc.find("additional_routes");
    // Must run before decodeRouteV6, which would follow the nested list. An absent key, a null or
    // an empty list passes, so the recursion ends after one folded level.
    if (it != doc.end() && !it->is_null() && !(it->is_array() && it->empty())) {
      err = base::errorf("%s has additional routes of its own", path);
      return {};
    }
  }
  return decodeRouteV6(doc, path, err);
}

interfaceDNS decodeDNS(const nlohmann::json& doc, const std::string& path, base::Error& err) {
  interfaceDNS d;
  fields f(doc, path, err);
  f.luid("luid", d.luid);
  f.text("network_guid", d.networkGUID);
  f.addresses("servers", d.servers);
  f.addresses("blocked_servers", d.blockedServers);
  f.flag("automatic_ipv4", d.automaticIPv4);
  f.flag("automatic_ipv6", d.automaticIPv6);
  f.text("interface_guid", d.interfaceGUID);
  return d;
}

}  // namespace

// The assignment order is the key order in the file, because the ordered object keeps insertion
// order. Both single gateways and ipv6_blocked are written even when zero or false; the lists and
// ipv4_blocked appear only when set.
std::string encodeLeakState(const leakState& s) {
  orderedJSON o = orderedJSON::object();
  if (s.ipv4Blocked) o["ipv4_blocked"] = true;
  o["gateway_v4"] = encodeRouteV4(s.gatewayV4);
  if (!s.gatewaysV4.empty()) {
    orderedJSON list = orderedJSON::array();
    for (const auto& r : s.gatewaysV4) list.push_back(encodeRouteV4(r));
    o["gateways_v4"] = std::move(list);
  }
  if (!s.removedV4.empty()) {
    orderedJSON list = orderedJSON::array();
    for (const auto& r : s.removedV4) list.push_back(encodeRouteV4(r));
    o["removed_v4"] = std::move(list);
  }
  o["ipv6_blocked"] = s.ipv6Blocked;
  o["gateway_v6"] = encodeRouteV6(s.gatewayV6);
  if (!s.gatewaysV6.empty()) {
    orderedJSON list = orderedJSON::array();
    for (const auto& r : s.gatewaysV6) list.push_back(encodeRouteV6(r));
    o["gateways_v6"] = std::move(list);
  }
  if (!s.removedV6.empty()) {
    orderedJSON list = orderedJSON::array();
    for (const auto& r : s.removedV6) list.push_back(encodeRouteV6(r));
    o["removed_v6"] = std::move(list);
  }
  if (!s.dns.empty()) {
    orderedJSON list = orderedJSON::array();
    for (const auto& d : s.dns) list.push_back(encodeDNS(d));
    o["dns"] = std::move(list);
  }
  // GUIDs and addresses are ASCII; replace keeps dump from throwing anyway.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<leakState> decodeLeakState(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::newError("malformed JSON");
  // Needed besides the test in fields, which accepts null: the text "null" would otherwise decode
  // as an empty state.
  if (!doc.is_object()) return base::newError("the record is not a JSON object");
  base::Error err;
  leakState s;
  fields f(doc, "leak state", err);
  f.flag("ipv4_blocked", s.ipv4Blocked);
  // The single gateways go through member, so an absent or null one keeps its zero value, and
  // after a failure they are skipped like the rest.
  if (auto* v = f.member("gateway_v4")) s.gatewayV4 = decodeRouteV4(*v, f.at("gateway_v4"), err);
  f.list("gateways_v4", s.gatewaysV4, decodeRouteV4);
  f.list("removed_v4", s.removedV4, decodeRouteV4);
  f.flag("ipv6_blocked", s.ipv6Blocked);
  if (auto* v = f.member("gateway_v6")) s.gatewayV6 = decodeRouteV6(*v, f.at("gateway_v6"), err);
  f.list("gateways_v6", s.gatewaysV6, decodeRouteV6);
  f.list("removed_v6", s.removedV6, decodeRouteV6);
  f.list("dns", s.dns, decodeDNS);
  // A failure anywhere discards the partly filled record; callers never see half of one.
  if (err) return err;
  return s;
}

}  // namespace tessaline
