// fetchwell-bench-home-line: serves one file from a set of mirrors on 127.0.0.1 that behave
// like real ones seen from a home line: each with its own bandwidth (shared by all its
// connections) and round trip (paid once per connection and once per request), some of them
// failing, after a named scenario. Prints one URL per mirror and then "ready" on stdout, serves
// until stdin closes or SIGINT/SIGTERM comes, then prints each mirror's body bytes on stderr.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TTestMirror.h"

namespace {

using fetchwell::test::TMirrorFaults;
using fetchwell::test::TMirrorOptions;
using fetchwell::test::TRefuseMode;
using fetchwell::test::TTestMirror;

constexpr const char* kUsage =
    "Usage: fetchwell-bench-home-line --file PATH [--scenario NAME]\n"
    "       fetchwell-bench-home-line --ideal-rate [--scenario NAME]\n"
    "\n"
    "Serves PATH at /ef/20081112/<its name> from mirrors on 127.0.0.1, prints one URL per\n"
    "mirror and then \"ready\", and serves until stdin closes or SIGINT/SIGTERM; then prints\n"
    "each mirror's body bytes on stderr. --ideal-rate prints the bytes per second of the\n"
    "scenario's mirrors that never fail, the yardstick for an ideal download time.\n"
    "\n"
    "Scenarios (MB = 10^6 bytes):\n"
    "  healthy     twelve mirrors of 0.5 to 10 MB/s (45.5 MB/s together), 30 to 180 ms\n"
    "  bad         healthy, but the 8 MB/s mirror falls silent after 100 MB it sent and the\n"
    "              6 MB/s one corrupts every byte after 50 MB\n"
    "  trickle     a mirror of 2000 bytes per second first, then the healthy twelve\n"
    "  dead-first  ten dead mirrors (alternately silent and refusing) first, then five of\n"
    "              10 MB/s at 50 ms\n";

constexpr int64_t kMB = 1'000'000;

enum class TRole { Healthy, Stalls, Corrupts, Trickles, Silent, Refuses };

struct TMirrorSpec {
  int64_t BytesPerSecond = 0;  // 0: unlimited (dead mirrors)
  int RoundTripMs = 0;
  TRole Role = TRole::Healthy;
};

const char* RoleName(TRole role) {
  switch (role) {
    case TRole::Healthy:
      return "healthy";
    case TRole::Stalls:
      return "falls silent after 100 MB";
    case TRole::Corrupts:
      return "corrupt after 50 MB";
    case TRole::Trickles:
      return "trickles";
    case TRole::Silent:
      return "accepts, never answers";
    case TRole::Refuses:
      return "refuses connections";
  }
  return "";
}

// The twelve mirrors of the healthy line, in list order: the fast ones spread over the list
// and over the round trips, as a real mirror list would have them.
std::vector<TMirrorSpec> HealthyTwelve() {
  return {
      {3 * kMB, 120},    {10 * kMB, 80}, {1 * kMB, 160}, {6 * kMB, 150},
      {kMB / 2, 130},    {8 * kMB, 30},  {2 * kMB, 100}, {5 * kMB, 60},
      {3 * kMB / 2, 50}, {4 * kMB, 180}, {1 * kMB, 70},  {7 * kMB / 2, 40},
  };
}

bool Scenario(const std::string& name, std::vector<TMirrorSpec>& mirrors) {
  mirrors.clear();
  if (name == "healthy") {
    mirrors = HealthyTwelve();
  } else if (name == "bad") {
    mirrors = HealthyTwelve();
    for (TMirrorSpec& mirror : mirrors) {
      if (mirror.BytesPerSecond == 8 * kMB) mirror.Role = TRole::Stalls;
      if (mirror.BytesPerSecond == 6 * kMB) mirror.Role = TRole::Corrupts;
    }
  } else if (name == "trickle") {
    mirrors.push_back({2000, 100, TRole::Trickles});
    for (const TMirrorSpec& mirror : HealthyTwelve())
      mirrors.push_back(mirror);
  } else if (name == "dead-first") {
    for (int i = 0; i < 10; ++i)
      mirrors.push_back({0, 0, i % 2 == 0 ? TRole::Silent : TRole::Refuses});
    for (int i = 0; i < 5; ++i)
      mirrors.push_back({10 * kMB, 50});
  } else {
    return false;
  }
  return true;
}

TMirrorFaults FaultsOf(const TMirrorSpec& spec) {
  TMirrorFaults faults;
  faults.SharedBytesPerSecond = spec.BytesPerSecond;
  faults.ConnectDelayMs = spec.RoundTripMs;
  faults.HeaderDelayMs = spec.RoundTripMs;
  switch (spec.Role) {
    case TRole::Healthy:
      break;
    case TRole::Stalls:
      faults.StallAfterMirrorBytes = 100 * kMB;
      break;
    case TRole::Corrupts:
      faults.CorruptAfterMirrorBytes = 50 * kMB;
      break;
    case TRole::Trickles:
      faults.ThrottleBytesPerSecond = spec.BytesPerSecond;
      break;
    case TRole::Silent:
      faults.Stall = true;
      break;  // HEAD and GET alike
    case TRole::Refuses:
      faults.Refuse = TRefuseMode::CloseListener;
      break;
  }
  return faults;
}

// What an ideal client could get: the mirrors that never fail, at their full bandwidth.
int64_t IdealRate(const std::vector<TMirrorSpec>& mirrors) {
  int64_t rate = 0;
  for (const TMirrorSpec& mirror : mirrors) {
    if (mirror.Role == TRole::Healthy) rate += mirror.BytesPerSecond;
  }
  return rate;
}

// Serves until stdin reaches its end or one of `signals` comes (read through `signalFd`).
void WaitForTheEnd(int signalFd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buffer[256];
      ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

int Run(int argc, char** argv) {
  std::string file;
  std::string scenario = "healthy";
  bool idealRate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--file" || arg == "--scenario") && i + 1 < argc) {
      (arg == "--file" ? file : scenario) = argv[++i];
    } else if (arg == "--ideal-rate") {
      idealRate = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "fetchwell-bench-home-line: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  std::vector<TMirrorSpec> specs;
  if (!Scenario(scenario, specs)) {
    std::fprintf(stderr, "fetchwell-bench-home-line: unknown scenario %s\n%s", scenario.c_str(),
                 kUsage);
    return 2;
  }
  if (idealRate) {
    std::printf("%lld\n", static_cast<long long>(IdealRate(specs)));
    return 0;
  }
  if (file.empty()) {
    std::fprintf(stderr, "fetchwell-bench-home-line: --file is missing\n%s", kUsage);
    return 2;
  }

  // Blocked before any mirror thread exists, so every thread inherits the mask and the
  // signals reach only the signal descriptor. A reader that goes away must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("fetchwell-bench-home-line: signalfd");
    return 2;
  }

  const std::string path = "/ef/20081112/" + std::filesystem::path(file).filename().string();
  std::vector<std::unique_ptr<TTestMirror>> mirrors;
  for (const TMirrorSpec& spec : specs) {
    mirrors.push_back(std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = path, .FilePath = file, .Faults = FaultsOf(spec)}));
    mirrors.back()->Start();
  }
  for (const auto& mirror : mirrors)
    std::printf("%s\n", mirror->Url().c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  WaitForTheEnd(signalFd);

  for (size_t i = 0; i < mirrors.size(); ++i) {
    mirrors[i]->Stop();
    const TMirrorSpec& spec = specs[i];
    std::fprintf(stderr, "mirror %2zu %s %6.3f MB/s %3d ms %-26s body bytes %lld\n", i + 1,
                 mirrors[i]->Url().c_str(), static_cast<double>(spec.BytesPerSecond) / kMB,
                 spec.RoundTripMs, RoleName(spec.Role),
                 static_cast<long long>(mirrors[i]->BodyBytesSent()));
  }
  ::close(signalFd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fetchwell-bench-home-line: %s\n", error.what());
    return 2;
  }
}
