// The HTTP client's handling of any response: the input is what a mirror sends back, served
// from a socket on 127.0.0.1 and read by libcurl, so the client's own callbacks see hostile
// status lines, headers and bodies. A request must end (returned or THttpError) without
// writing more than the range it asked for.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "FuzzScratch.h"
#include "platform/THttpClient.h"

namespace {

using fetchwell::THttpClient;
using fetchwell::THttpError;
using fetchwell::TMemoryStream;

// One listening socket for the whole run.
class TOneShotServer {
 public:
  TOneShotServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    FUZZ_EXPECT(listener_ >= 0);
    FUZZ_EXPECT(bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0);
    FUZZ_EXPECT(listen(listener_, 8) == 0);
    FUZZ_EXPECT(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
  }

  uint16_t Port() const { return port_; }

  // Accepts one connection, reads the request head, sends the response and closes.
  void ServeOnce(const std::string& response) const {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return;  // the client gave up before connecting
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    size_t sent = 0;
    while (sent < response.size()) {
      const ssize_t count =
          send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<size_t>(count);
    }
    shutdown(connection, SHUT_RDWR);
    close(connection);
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TOneShotServer server;
  if (size == 0) return 0;
  // The first byte picks the request: HEAD, or a ranged GET of 1 to 128 bytes.
  const bool head = (data[0] & 0x80) != 0;
  const int64_t asked = 1 + (data[0] & 0x7F);
  const std::string response(reinterpret_cast<const char*>(data + 1), size - 1);

  std::thread mirror([&] { server.ServeOnce(response); });
  THttpClient client;
  client.SetTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
  int64_t lastWork = 0;
  client.SetOnWork([&](int64_t cumulative) {
    FUZZ_EXPECT(cumulative >= lastWork && cumulative <= asked);
    lastWork = cumulative;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ef/x.exe";
  TMemoryStream stream;
  stream.Write("ab", 2);
  try {
    if (head) {
      client.Head(url);
    } else {
      client.Get(url, 100, 100 + asked - 1, stream);
    }
  } catch (const THttpError&) {
  }
  mirror.join();
  FUZZ_EXPECT(stream.Size() >= 2 && stream.Size() <= 2 + asked);
  return 0;
}
