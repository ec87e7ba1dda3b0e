// The node's control socket: claimed only when no one serves it, removed only while it is ours,
// and read in requests of bounded size.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/wg/device.h"
#include "platform/wg/logger.h"

namespace awgnode {

class ControlSocket {
 public:
  // Listens on path. A socket there that answers belongs to a running node: that is refused. One
  // that does not is left over and replaced.
  static base::Result<std::unique_ptr<ControlSocket>> claim(const std::string& path);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Makes a blocked accept return.
  void shutdown();

 private:
  ControlSocket(std::string path, int fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::string path_;
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

struct RequestLimits {
  size_t maxLine = 64 << 10;
  size_t maxRequest = 4 << 20;
};

// Splits a connection's bytes into requests, each ended by a blank line.
class RequestFramer {
 public:
  struct Item {
    bool refused = false;  // over a limit: its text is dropped
    std::string text;
  };
  explicit RequestFramer(RequestLimits limits) : limits_(limits) {}
  // The requests these bytes complete, in order. A request over a limit comes back refused as soon
  // as it passes the limit, once; the rest of it, up to its blank line, is dropped unread.
  std::vector<Item> feed(std::string_view bytes);

 private:
  void reset();
  RequestLimits limits_;
  std::string buf_;
  size_t total_ = 0, lineBytes_ = 0;
  bool dropping_ = false;
};

// Answers the requests of every connection to the socket until stop.
class ControlServer {
 public:
  ControlServer(std::unique_ptr<ControlSocket> socket, wg::Device& dev, wg::Logger log,
                RequestLimits limits = {});
  ~ControlServer();
  // Stops accepting, ends the open connections and waits for them.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  std::unique_ptr<ControlSocket> socket_;
  wg::Device& dev_;
  wg::Logger log_;
  RequestLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  bool stopping_ = false;
  std::thread acceptThread_;
};

}  // namespace awgnode
