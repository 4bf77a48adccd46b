// A port on 127.0.0.1 that this test holds: a socket bound to it (with SO_REUSEPORT) that
// never listens. Connecting to it is refused, and no other program can take the port while
// it is held, so a "refused" or "dead mirror" case can never meet somebody else's server.
// A server of the test's own may still listen on the same port next to it, as long as it
// sets SO_REUSEPORT too (TTestMirror does; nginx does with "listen ... reuseport").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace fetchwell::test {

class THeldPort {
 public:
  // port 0 holds a free port of the system's choosing; throws std::system_error on failure.
  explicit THeldPort(uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int on = 1;
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(),
                              "cannot hold port " + std::to_string(port) + " on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~THeldPort() { ::close(fd_); }
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path: a URL whose connection is always refused.
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

}  // namespace fetchwell::test
