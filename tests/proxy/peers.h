// Loopback peers for the engine's tests: a SOCKS client speaking raw bytes,
// a TCP echo server, a UDP echo that answers with the sender's port, and a
// server that accepts and never answers. Every wait has a limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy/socket.h"

namespace proxytest {

using tessaline::proxy::Endpoint;
using tessaline::proxy::Socket;

class Winsock {
 public:
  Winsock();
  ~Winsock();
};

// Reads on s give up after 10 s.
void recvLimit(win::SOCKET s);

// A port that was free on 127.0.0.1 for TCP a moment ago.
uint16_t freePort();

class Client {
 public:
  // Connects to 127.0.0.1:port; reads give up after 10 s.
  explicit Client(uint16_t port);
  bool connected() const { return s_.valid(); }
  void send(const std::vector<uint8_t>& bytes);
  // Exactly n bytes, or fewer when the stream ends or the limit passes.
  std::vector<uint8_t> recv(size_t n);
  // True when the peer ended the stream (0 bytes read, or a reset).
  bool ended();
  void closeWrite();
  win::SOCKET socket() const { return s_.get(); }

 private:
  Socket s_;
};

// Greeting without authentication and a request; returns the reply code, or
// -1 when the stream ended first.
int socksRequest(Client& c, uint8_t cmd, const std::vector<uint8_t>& address);
std::vector<uint8_t> ipv4Address(const std::string& ip, uint16_t port);

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return port_; }

 private:
  Socket listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<win::SOCKET> conns_;
  std::vector<std::thread> threads_;
};

// Accepts and keeps the connection without a byte of answer.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  uint16_t port() const { return port_; }

 private:
  Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Socket> accepted_;
};

// Answers every datagram with "port N" naming the sender's port.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  Socket s_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace proxytest
