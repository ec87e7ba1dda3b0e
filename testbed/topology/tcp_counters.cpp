#include "testbed/topology/tcp_counters.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessaline::testbed {

long tcpExtCounter(const std::string& name) {
  // Lines come in pairs: the keys, then their values.
  std::ifstream in("/proc/thread-self/net/netstat");
  for (std::string keys, values; std::getline(in, keys) && std::getline(in, values);) {
    std::istringstream k(keys), v(values);
    std::string key, value;
    if (!(k >> key) || key != "TcpExt:" || !(v >> value)) continue;
    while (k >> key && v >> value)
      if (key == name) return std::atol(value.c_str());
  }
  return -1;
}

}  // namespace tessaline::testbed
