// Field rules: the first rule whose every condition holds names the outbound.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/config.h"

namespace tessaline::proxy {

struct RouteQuery {
  std::string inboundTag;
  std::string domain;  // the connection's name, lower case; empty when it has none
  uint16_t port = 0;
  // The full image path of the process behind the connection, asked only
  // when a rule needs it.
  std::function<std::optional<std::string>()> processPath;
};

// The index of the first matching rule, or nullopt.
std::optional<size_t> matchRule(const std::vector<RoutingRule>& rules, const RouteQuery& q);

// "domain:" semantics: the name itself or any subdomain of it.
bool domainMatches(std::string_view name, std::string_view rule);
// A bare name matches the image's file name, an absolute path the full path;
// letter case is ignored.
bool processMatches(std::string_view imagePath, std::string_view rule);

}  // namespace tessaline::proxy
