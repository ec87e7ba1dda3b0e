// The TCP and UDP owner tables and the image of the owning process, on the
// sockets of the client namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/iphlpapi.h"
#include "platform/win/libloaderapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"
#include "tests/winsim_net/net_fixture.h"

namespace {

namespace tb = tessaline::testbed;

constexpr const char* kBlackhole = "203.0.113.99";

// A whole table of the class: sized by the call itself.
template <class Table>
std::vector<unsigned char> table(bool tcp, win::ULONG af, int tableClass, bool ordered = false) {
  std::vector<unsigned char> buf;
  win::DWORD size = 0, rc = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    rc = tcp ? win::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, ordered, af,
                                        static_cast<win::TCP_TABLE_CLASS>(tableClass), 0)
             : win::GetExtendedUdpTable(buf.empty() ? nullptr : buf.data(), &size, ordered, af,
                                        static_cast<win::UDP_TABLE_CLASS>(tableClass), 0);
    if (rc != win::ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(size);
  }
  EXPECT_EQ(rc, win::ERROR_SUCCESS);
  EXPECT_GE(buf.size(), sizeof(Table));
  return buf;
}

template <class Table, class Row = std::remove_reference_t<decltype(Table{}.table[0])>>
std::vector<Row> rows(const std::vector<unsigned char>& buf) {
  std::vector<Row> out;
  if (buf.size() < sizeof(Table)) return out;
  win::DWORD n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  EXPECT_LE(offsetof(Table, table) + n * sizeof(Row), buf.size());
  out.resize(n);
  if (n) std::memcpy(out.data(), buf.data() + offsetof(Table, table), n * sizeof(Row));
  return out;
}

std::vector<win::MIB_TCPROW_OWNER_PID> tcp4(int tableClass) {
  return rows<win::MIB_TCPTABLE_OWNER_PID>(
      table<win::MIB_TCPTABLE_OWNER_PID>(true, win::AF_INET_WINDOWS, tableClass));
}
std::vector<win::MIB_TCP6ROW_OWNER_PID> tcp6(int tableClass) {
  return rows<win::MIB_TCP6TABLE_OWNER_PID>(
      table<win::MIB_TCP6TABLE_OWNER_PID>(true, win::AF_INET6_WINDOWS, tableClass));
}

// A port as the tables keep it.
win::DWORD tablePort(win::USHORT port) {
  return win::htons(port);
}

win::DWORD v4(const std::string& text) {
  win::IN_ADDR a{};
  EXPECT_EQ(win::inet_pton(win::AF_INET_WINDOWS, text.c_str(), &a), 1);
  return a.S_un.S_addr;
}

std::u16string imageOf(win::DWORD pid, win::DWORD& error) {
  error = 0;
  win::HANDLE h = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, pid);
  if (!h) {
    error = win::GetLastError();
    return u"";
  }
  win::WCHAR buf[4096];
  win::DWORD size = 4096;
  std::u16string out;
  if (win::QueryFullProcessImageNameW(h, 0, buf, &size)) {
    out.assign(buf, size);
  } else {
    error = win::GetLastError();
  }
  win::CloseHandle(h);
  return out;
}

std::u16string wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

class SocketOwners : public nettest::ClientNamespaceTest {
 protected:
  void SetUp() override {
    ClientNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    win::WSADATA data{};
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    started_ = true;
  }
  void TearDown() override {
    for (auto s : open_) win::closesocket(s);
    if (started_) win::WSACleanup();
    ClientNamespaceTest::TearDown();
  }

  win::SOCKET keep(win::SOCKET s) {
    EXPECT_NE(s, win::INVALID_SOCKET) << win::WSAGetLastError();
    if (s != win::INVALID_SOCKET) open_.push_back(s);
    return s;
  }

  // A socket of af and type bound to the address text, port chosen.
  win::SOCKET bound(win::ADDRESS_FAMILY af, int type, const std::string& address,
                    win::USHORT& port) {
    win::SOCKET s = keep(win::socket(af, type, 0));
    win::SOCKADDR_STORAGE ss{};
    win::INT len = 0;
    if (af == win::AF_INET_WINDOWS) {
      auto* sa = reinterpret_cast<win::SOCKADDR_IN*>(&ss);
      sa->sin_family = af;
      win::inet_pton(af, address.c_str(), &sa->sin_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<win::SOCKADDR_IN6*>(&ss);
      sa->sin6_family = af;
      win::inet_pton(af, address.c_str(), &sa->sin6_addr);
      len = sizeof *sa;
    }
    EXPECT_EQ(win::bind(s, reinterpret_cast<win::SOCKADDR*>(&ss), len), 0)
        << win::WSAGetLastError();
    len = sizeof ss;
    EXPECT_EQ(win::getsockname(s, reinterpret_cast<win::SOCKADDR*>(&ss), &len), 0);
    port =
        win::ntohs(af == win::AF_INET_WINDOWS ? reinterpret_cast<win::SOCKADDR_IN&>(ss).sin_port
                                              : reinterpret_cast<win::SOCKADDR_IN6&>(ss).sin6_port);
    return s;
  }

  // Connects a fresh socket to the listener and accepts it.
  void connectTo(win::SOCKET listener, win::ADDRESS_FAMILY af, win::USHORT& clientPort) {
    win::SOCKADDR_STORAGE ss{};
    win::INT len = sizeof ss;
    ASSERT_EQ(win::getsockname(listener, reinterpret_cast<win::SOCKADDR*>(&ss), &len), 0);
    win::SOCKET c = keep(win::socket(af, win::SOCK_STREAM, 0));
    ASSERT_EQ(win::connect(c, reinterpret_cast<win::SOCKADDR*>(&ss), len), 0)
        << win::WSAGetLastError();
    keep(win::accept(listener, nullptr, nullptr));
    win::SOCKADDR_STORAGE mine{};
    win::INT mineLen = sizeof mine;
    ASSERT_EQ(win::getsockname(c, reinterpret_cast<win::SOCKADDR*>(&mine), &mineLen), 0);
    clientPort = win::ntohs(af == win::AF_INET_WINDOWS
                                ? reinterpret_cast<win::SOCKADDR_IN&>(mine).sin_port
                                : reinterpret_cast<win::SOCKADDR_IN6&>(mine).sin6_port);
  }

  std::vector<win::SOCKET> open_;
  bool started_ = false;
};

// A connection still in its handshake, of another program run by a child
// process, is listed with that process's pid; its image is that program's.
TEST_F(SocketOwners, ConnectingSocketOfAChildIsListedWithItsPidAndImage) {
  // The ISP drops what is sent to this address without a word back.
  auto r = tb::runCommand(
      {"ip", "-n", topo->ispNamespace(), "route", "add", "blackhole", std::string(kBlackhole)});
  ASSERT_TRUE(r) << r.error().message();
  auto bash = tb::runCommand({"sh", "-c", "readlink -f \"$(command -v bash)\""});
  ASSERT_TRUE(bash) << bash.error().message();
  std::string bashPath = *bash;
  while (!bashPath.empty() && bashPath.back() == '\n') bashPath.pop_back();
  auto child = tb::ChildProcess::start(
      {{"bash", "-c", std::string("exec 3<>/dev/tcp/") + kBlackhole + "/443"},
       topo->clientNamespace()});
  ASSERT_TRUE(child) << child.error().message();

  std::optional<win::MIB_TCPROW_OWNER_PID> found;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (auto& row : tcp4(win::TCP_TABLE_OWNER_PID_CONNECTIONS))
      if (row.dwRemoteAddr == v4(kBlackhole) && row.dwRemotePort == tablePort(443)) found = row;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(found) << "no row for the connecting socket";
  EXPECT_EQ(found->dwState, win::MIB_TCP_STATE_SYN_SENT);
  EXPECT_EQ(found->dwOwningPid, static_cast<win::DWORD>(child->pid()));
  EXPECT_EQ(found->dwLocalAddr, v4(eth().address4));
  EXPECT_NE(found->dwLocalPort, 0u);
  win::DWORD error = 0;
  EXPECT_EQ(imageOf(found->dwOwningPid, error), wide(bashPath)) << error;
  child->stop();
}

// Listening and established sockets of both families, in the classes that
// list them, with this process as owner and ports in network byte order.
TEST_F(SocketOwners, ListenersAndConnectionsOfBothFamilies) {
  struct Case {
    const char* name;
    win::ADDRESS_FAMILY af;
    const char* address;
    bool v4Table;
  };
  const Case cases[] = {
      {"ipv4", win::AF_INET_WINDOWS, "127.0.0.1", true},
      {"ipv6", win::AF_INET6_WINDOWS, "::1", false},
      {"ipv6 sockets on an ipv4-mapped address", win::AF_INET6_WINDOWS, "::ffff:127.0.0.1", true},
  };
  win::DWORD self = win::GetCurrentProcessId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::USHORT listenPort = 0, clientPort = 0;
    win::SOCKET l = bound(c.af, win::SOCK_STREAM, c.address, listenPort);
    ASSERT_EQ(win::listen(l, 4), 0);
    connectTo(l, c.af, clientPort);
    struct Seen {
      bool listener = false, client = false, server = false;
    };
    auto check = [&](int tableClass, auto&& rowsOf) {
      Seen seen;
      for (auto& row : rowsOf(tableClass)) {
        bool lp = row.dwLocalPort == tablePort(listenPort);
        bool cp = row.dwLocalPort == tablePort(clientPort);
        if (lp && row.dwState == win::MIB_TCP_STATE_LISTEN) {
          seen.listener = true;
          EXPECT_EQ(row.dwRemotePort, 0u);
          EXPECT_EQ(row.dwOwningPid, self);
        } else if (lp && row.dwState == win::MIB_TCP_STATE_ESTAB) {
          seen.server = true;
          EXPECT_EQ(row.dwRemotePort, tablePort(clientPort));
          EXPECT_EQ(row.dwOwningPid, self);
        } else if (cp) {
          seen.client = true;
          EXPECT_EQ(row.dwState, win::MIB_TCP_STATE_ESTAB);
          EXPECT_EQ(row.dwRemotePort, tablePort(listenPort));
          EXPECT_EQ(row.dwOwningPid, self);
        }
      }
      return seen;
    };
    for (int tableClass : {win::TCP_TABLE_OWNER_PID_ALL, win::TCP_TABLE_OWNER_PID_CONNECTIONS}) {
      SCOPED_TRACE(tableClass);
      Seen seen = c.v4Table ? check(tableClass, tcp4) : check(tableClass, tcp6);
      EXPECT_EQ(seen.listener, tableClass == win::TCP_TABLE_OWNER_PID_ALL);
      EXPECT_TRUE(seen.client);
      EXPECT_TRUE(seen.server);
      Seen other = c.v4Table ? check(tableClass, tcp6) : check(tableClass, tcp4);
      EXPECT_FALSE(other.listener || other.client || other.server);
    }
  }
}

// Bound UDP sockets of both families, each in its own family's table.
TEST_F(SocketOwners, UdpSocketsOfBothFamilies) {
  win::USHORT p4 = 0, p6 = 0;
  bound(win::AF_INET_WINDOWS, win::SOCK_DGRAM, "127.0.0.1", p4);
  bound(win::AF_INET6_WINDOWS, win::SOCK_DGRAM, "::1", p6);
  win::DWORD self = win::GetCurrentProcessId();
  auto t4 = rows<win::MIB_UDPTABLE_OWNER_PID>(
      table<win::MIB_UDPTABLE_OWNER_PID>(false, win::AF_INET_WINDOWS, win::UDP_TABLE_OWNER_PID));
  auto t6 = rows<win::MIB_UDP6TABLE_OWNER_PID>(
      table<win::MIB_UDP6TABLE_OWNER_PID>(false, win::AF_INET6_WINDOWS, win::UDP_TABLE_OWNER_PID));
  int in4 = 0, in6 = 0;
  for (auto& r : t4) {
    if (r.dwLocalPort == tablePort(p4)) {
      ++in4;
      EXPECT_EQ(r.dwLocalAddr, v4("127.0.0.1"));
      EXPECT_EQ(r.dwOwningPid, self);
    }
    EXPECT_NE(r.dwLocalPort, tablePort(p6));
  }
  for (auto& r : t6) {
    if (r.dwLocalPort == tablePort(p6)) {
      ++in6;
      EXPECT_EQ(r.ucLocalAddr[15], 1);
      EXPECT_EQ(r.dwOwningPid, self);
    }
    EXPECT_NE(r.dwLocalPort, tablePort(p4));
  }
  EXPECT_EQ(in4, 1);
  EXPECT_EQ(in6, 1);
}

// What another namespace holds is not this host's.
TEST_F(SocketOwners, SocketsOfAnotherNamespaceAreNotListed) {
  win::SOCKET foreign = win::INVALID_SOCKET;
  win::USHORT port = 0;
  base::Error err = topo->runOnThreadIn(topo->ispNamespace(), [&]() -> base::Error {
    foreign = bound(win::AF_INET_WINDOWS, win::SOCK_STREAM, "0.0.0.0", port);
    if (win::listen(foreign, 1) != 0) return base::newError("listen");
    return base::Error();
  });
  ASSERT_FALSE(err) << err.message();
  win::USHORT mine = 0;
  win::SOCKET own = bound(win::AF_INET_WINDOWS, win::SOCK_STREAM, "0.0.0.0", mine);
  ASSERT_EQ(win::listen(own, 1), 0);
  ASSERT_NE(port, mine);  // both sit on 0.0.0.0 of their own namespace
  bool sawOwn = false;
  for (auto& row : tcp4(win::TCP_TABLE_OWNER_PID_ALL)) {
    EXPECT_NE(row.dwLocalPort, tablePort(port));
    sawOwn = sawOwn || row.dwLocalPort == tablePort(mine);
  }
  EXPECT_TRUE(sawOwn);
}

// The size protocol: no buffer or a short one tells the size, which then
// fits; bad arguments are refused as Windows refuses them.
TEST_F(SocketOwners, BufferSizeProtocolAndArguments) {
  win::USHORT port = 0;
  ASSERT_EQ(win::listen(bound(win::AF_INET_WINDOWS, win::SOCK_STREAM, "127.0.0.1", port), 1), 0);
  win::DWORD size = 0;
  ASSERT_EQ(win::GetExtendedTcpTable(nullptr, &size, win::FALSE, win::AF_INET_WINDOWS,
                                     win::TCP_TABLE_OWNER_PID_ALL, 0),
            win::ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GE(size, sizeof(win::MIB_TCPTABLE_OWNER_PID));
  std::vector<unsigned char> buf(size);
  win::DWORD shortSize = size - 1;
  EXPECT_EQ(win::GetExtendedTcpTable(buf.data(), &shortSize, win::FALSE, win::AF_INET_WINDOWS,
                                     win::TCP_TABLE_OWNER_PID_ALL, 0),
            win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(shortSize, size);
  ASSERT_EQ(win::GetExtendedTcpTable(buf.data(), &size, win::TRUE, win::AF_INET_WINDOWS,
                                     win::TCP_TABLE_OWNER_PID_ALL, 0),
            win::ERROR_SUCCESS);
  auto listed = rows<win::MIB_TCPTABLE_OWNER_PID>(buf);
  // The namespace's stub resolver listens beside ours.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [&](const auto& r) { return r.dwLocalPort == tablePort(port); }),
            1);

  // An empty table still takes a whole table record.
  win::DWORD udpSize = 0;
  EXPECT_EQ(win::GetExtendedUdpTable(nullptr, &udpSize, win::FALSE, win::AF_INET6_WINDOWS,
                                     win::UDP_TABLE_OWNER_PID, 0),
            win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(udpSize, sizeof(win::MIB_UDP6TABLE_OWNER_PID));

  struct Bad {
    const char* name;
    std::function<win::DWORD()> call;
    win::DWORD want;
  };
  win::DWORD any = 4096;
  std::vector<unsigned char> room(any);
  const Bad bad[] = {
      {"no size",
       [&] {
         return win::GetExtendedTcpTable(room.data(), nullptr, win::FALSE, win::AF_INET_WINDOWS,
                                         win::TCP_TABLE_OWNER_PID_ALL, 0);
       },
       win::ERROR_INVALID_PARAMETER},
      {"Linux family number",
       [&] {
         return win::GetExtendedTcpTable(room.data(), &any, win::FALSE, 10,
                                         win::TCP_TABLE_OWNER_PID_ALL, 0);
       },
       win::ERROR_INVALID_PARAMETER},
      {"reserved set",
       [&] {
         return win::GetExtendedUdpTable(room.data(), &any, win::FALSE, win::AF_INET_WINDOWS,
                                         win::UDP_TABLE_OWNER_PID, 1);
       },
       win::ERROR_INVALID_PARAMETER},
      {"tcp class without owners",
       [&] {
         return win::GetExtendedTcpTable(room.data(), &any, win::FALSE, win::AF_INET_WINDOWS,
                                         win::TCP_TABLE_BASIC_ALL, 0);
       },
       win::ERROR_NOT_SUPPORTED},
      {"udp class with modules",
       [&] {
         return win::GetExtendedUdpTable(room.data(), &any, win::FALSE, win::AF_INET_WINDOWS,
                                         win::UDP_TABLE_OWNER_MODULE, 0);
       },
       win::ERROR_NOT_SUPPORTED},
  };
  for (const auto& b : bad) EXPECT_EQ(b.call(), b.want) << b.name;
}

// The image name of a process: this program's own path, sized as Windows
// sizes it, and only through a handle with query rights.
TEST(ProcessImageName, PathSizingAndAccess) {
  win::WCHAR own[4096];
  win::DWORD ownLen = win::GetModuleFileNameW(nullptr, own, 4096);
  ASSERT_GT(ownLen, 0u);
  win::DWORD error = 0;
  EXPECT_EQ(imageOf(win::GetCurrentProcessId(), error), std::u16string(own, ownLen)) << error;

  win::HANDLE h = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE,
                                   win::GetCurrentProcessId());
  ASSERT_NE(h, nullptr);
  win::WCHAR buf[4096];
  win::DWORD size = ownLen;  // no room for the NUL
  EXPECT_FALSE(win::QueryFullProcessImageNameW(h, 0, buf, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  size = ownLen + 1;
  ASSERT_TRUE(win::QueryFullProcessImageNameW(h, 0, buf, &size));
  EXPECT_EQ(size, ownLen);
  EXPECT_EQ(buf[size], u'\0');
  win::CloseHandle(h);

  win::HANDLE syncOnly = win::OpenProcess(win::SYNCHRONIZE, win::FALSE, win::GetCurrentProcessId());
  ASSERT_NE(syncOnly, nullptr);
  size = 4096;
  EXPECT_FALSE(win::QueryFullProcessImageNameW(syncOnly, 0, buf, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  win::CloseHandle(syncOnly);
}

}  // namespace
