// The kernel's TCP counters of the calling thread's network namespace, which
// tell a test what the stack did on its own: a resent SYN, a full accept
// queue.
#pragma once

#include <string>

namespace tessaline::testbed {

// A TcpExt counter ("TCPSynRetrans", "ListenOverflows"), or -1 when the
// namespace has none of that name.
long tcpExtCounter(const std::string& name);

}  // namespace tessaline::testbed
