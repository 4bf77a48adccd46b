// The real nginx as a plain mirror for tests: started from a configuration in a temporary
// folder on a port of 127.0.0.1 that the test holds from Start to Stop (nginx shares it with
// "reuseport"), stopped (SIGTERM, then waited for) by Stop or the destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace fetchwell::test {

class THeldPort;

struct TNginxOptions {
  // Serve this one file at UrlPath, or, when ServedFolder is set instead, every file of that
  // folder under UrlPath (which then ends in "/"). Both with HEAD and Range as nginx does them.
  std::string ServedFile{};
  std::string ServedFolder{};
  std::string UrlPath = "/ef/x.exe";
  // Bytes per second per connection (nginx limit_rate); 0 for no limit.
  int64_t LimitRate = 0;
  std::string NginxPath = "/usr/sbin/nginx";
  // When both are set the mirror speaks HTTPS with this certificate (PEM, chain allowed) and
  // key, and Url() gives https:// URLs.
  std::string TlsCertificate{};
  std::string TlsKey{};
};

class TNginxMirror {
 public:
  explicit TNginxMirror(TNginxOptions options);
  ~TNginxMirror();
  TNginxMirror(const TNginxMirror&) = delete;
  TNginxMirror& operator=(const TNginxMirror&) = delete;

  // Writes the configuration, starts nginx and waits until its port answers; throws
  // std::runtime_error (with nginx's error log) when it cannot start.
  void Start();
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" (https:// with TLS) followed by UrlPath, or by `path` when given.
  std::string Url() const;
  std::string Url(const std::string& path) const;
  const std::string& Folder() const { return folder_; }

 private:
  bool TryStartOnHeldPort();
  void EndNginx();
  void WriteConfig() const;
  bool WaitUntilAnswering();
  std::string ErrorLog() const;
  std::string Tls() const;

  const TNginxOptions options_;
  std::string folder_;
  std::unique_ptr<THeldPort> heldPort_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fetchwell::test
