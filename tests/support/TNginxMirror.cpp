/*
 * Runs nginx as a child process that serves one file or one folder on a loopback port, for tests.
 * Start makes a temporary folder, then up to three times writes the configuration, spawns nginx
 * and polls until the port accepts connections. The held port and the folder are kept across
 * attempts. Stop ends nginx, then gives up the port, then removes the folder, and a second call
 * finds nothing left to do.
 */
#include "tests/support/TNginxMirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/THeldPort.h"

extern char** environ;

namespace fetchwell::test {

namespace {

using Clock = std::chrono::steady_clock;

// Each attempt may wait up to kStartTimeout, so a start that never succeeds takes about 30 seconds
// before Start throws.
constexpr int kStartAttempts = 3;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

bool PortAnswers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = THeldPort::Loopback(port);
  // The held socket never listens, so this succeeds only once nginx listens on the port.
  bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

std::string AbsolutePath(const std::string& path) {
  // The configuration needs absolute paths: nginx resolves relative ones against its prefix, which
  // here is the temporary folder.
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

TNginxMirror::TNginxMirror(TNginxOptions options) : options_(std::move(options)) {}

TNginxMirror::~TNginxMirror() {
  Stop();
}

void TNginxMirror::Start() {
  if (pid_ > 0) throw std::runtime_error("nginx mirror started twice");
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fetchwell-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStartOnHeldPort()) return;
  }
  // The log is read before Stop removes the folder it lives in.
  std::string log = ErrorLog();
  Stop();
  throw std::runtime_error("nginx did not start: " + log);
}

void TNginxMirror::Stop() {
  // nginx ends first, so the port is never free while nginx might still use it. Each step checks
  // its own state, so the destructor may run Stop again.
  EndNginx();
  heldPort_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

void TNginxMirror::EndNginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + kStopTimeout;
    // Polls every 10 ms for up to five seconds before SIGKILL; a waitpid error also ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
}

std::string TNginxMirror::Url() const {
  return Url(options_.UrlPath);
}

std::string TNginxMirror::Url(const std::string& path) const {
  // Both TLS files must be set, the same test that Tls() makes, so the scheme matches what nginx
  // speaks.
  const bool tls = !options_.TlsCertificate.empty() && !options_.TlsKey.empty();
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// The port is held before nginx binds it and until nginx has ended, so no other program
// can take it in between or answer on it afterwards.
bool TNginxMirror::TryStartOnHeldPort() {
  // A retry keeps the port it already holds; only the configuration is written again.
  if (!heldPort_) {
    heldPort_ = std::make_unique<THeldPort>();
    port_ = heldPort_->Port();
  }
  WriteConfig();
  const std::string config = folder_ + "/nginx.conf";
  const std::string errorLog = folder_ + "/error.log";
  std::vector<std::string> args = {options_.NginxPath, "-p", folder_ + "/", "-e",
                                   errorLog,           "-c", config};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number rather than setting errno. A child that fails after the
  // spawn shows up as an early exit in WaitUntilAnswering.
  if (::posix_spawn(&pid_, options_.NginxPath.c_str(), nullptr, nullptr, argv.data(), environ) !=
      0) {
    pid_ = -1;
    throw std::runtime_error("cannot run " + options_.NginxPath);
  }
  if (WaitUntilAnswering()) return true;
  EndNginx();  // the folder and its error log stay for the next attempt
  return false;
}

bool TNginxMirror::WaitUntilAnswering() {
  const Clock::time_point deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // Checked before the port, so an nginx that has died is not waited on for the full ten
    // seconds.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // exited: the port was taken, or worse
      pid_ = -1;
      return false;
    }
    if (PortAnswers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TNginxMirror::WriteConfig() const {
  std::ostringstream location;
  if (!options_.ServedFolder.empty()) {
    // Folder form: a prefix location whose alias ends in "/", so with UrlPath "/files/" a request
    // for "/files/x.exe" reads x.exe from the folder.
    location << "    location " << options_.UrlPath << " {\n      alias \""
             << AbsolutePath(options_.ServedFolder) << "/\";\n";
  } else {
    // File form: an exact-match location, so any other path gets 404.
    location << "    location = " << options_.UrlPath << " {\n      alias \""
             << AbsolutePath(options_.ServedFile) << "\";\n";
  }
  if (options_.LimitRate > 0) location << "      limit_rate " << options_.LimitRate << ";\n";
  location << "    }\n";

  // One process (no master): it runs as the caller, so served files need no extra
  // permissions, and SIGTERM ends it. Everything nginx writes stays in the folder.
  std::ofstream out(folder_ + "/nginx.conf");
  out << "daemon off;\n"
         "master_process off;\n"
         "pid "
      << folder_ << "/nginx.pid;\n"
      << "error_log " << folder_ << "/error.log warn;\n"
      << "events { worker_connections 512; }\n"
         "http {\n"
         "  default_type application/octet-stream;\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  keepalive_requests 100000;\n"
      << "  client_body_temp_path " << folder_ << "/client_body;\n"
      << "  proxy_temp_path " << folder_ << "/proxy;\n"
      << "  fastcgi_temp_path " << folder_ << "/fastcgi;\n"
      << "  uwsgi_temp_path " << folder_ << "/uwsgi;\n"
      << "  scgi_temp_path " << folder_ << "/scgi;\n"
      << "  server {\n"
         "    listen 127.0.0.1:"
      << port_ << " reuseport" << Tls() << location.str() << "  }\n}\n";
}

// The listen directive's end, with the certificate lines when the mirror speaks HTTPS.
std::string TNginxMirror::Tls() const {
  // The returned text closes the listen directive, so both branches end in ";\n".
  if (options_.TlsCertificate.empty() || options_.TlsKey.empty()) return ";\n";
  return " ssl;\n    ssl_certificate \"" + AbsolutePath(options_.TlsCertificate) +
         "\";\n    ssl_certificate_key \"" + AbsolutePath(options_.TlsKey) + "\";\n";
}

std::string TNginxMirror::ErrorLog() const {
  std::ifstream in(folder_ + "/error.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace fetchwell::test
