// fetchwell-cli: downloads the built-in target into a folder with the same engine and the
// same partial file as the window, so a download begun by one resumes in the other.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/TMirrorCheckCommand.h"
#include "cli/TMirrorLedger.h"
#include "cli/TProgressLine.h"
#include "engine/uMirrorUrl.h"
#include "engine/uMutiThdsDownload.h"
#include "platform/TFileSystem.h"
#include "shell/TFinishRecovery.h"

namespace fetchwell {
namespace {

constexpr int kExitComplete = 0;
constexpr int kExitNoMirror = 1;
constexpr int kExitError = 2;

constexpr const char* kVersion = FETCHWELL_VERSION;

constexpr const char* kUsage =
    "Usage: fetchwell-cli [--mirror URL]... [--quiet | --verbose] FOLDER\n"
    "       fetchwell-cli --check-mirrors [--mirror URL]... [--quiet]\n"
    "\n"
    "Downloads the built-in target file into FOLDER (created when missing), from every\n"
    "usable mirror at once, checking each block. A stopped download resumes from its\n"
    "partial file (the target name + \".sl\"), also one begun by the desktop program.\n"
    "\n"
    "  --mirror URL     use this mirror; give it once or more to replace the built-in list\n"
    "  --check-mirrors  download nothing: read every block from every mirror at once and\n"
    "                   check it; print \"ok URL\" or \"bad URL REASON\" per mirror\n"
    "  --quiet          no progress line; print only the final path or the error\n"
    "  --verbose        also tell on stderr which mirrors were not used or were dropped,\n"
    "                   and why, and at the end how many bytes each mirror sent\n"
    "  --help           show this text\n"
    "  --version        show the version (" FETCHWELL_VERSION
    ")\n"
    "\n"
    "Exit codes: 0 complete (or already there; with --check-mirrors: every mirror good),\n"
    "1 no usable mirror (with --check-mirrors: a mirror is bad), 2 any other error,\n"
    "130 stopped by Ctrl-C (SIGINT), 143 stopped by SIGTERM. A stopped download keeps its\n"
    "partial file and resumes next time.\n";

struct TOptions {
  std::vector<std::string> Mirrors;
  bool Quiet = false;
  bool Verbose = false;
  bool Help = false;
  bool Version = false;
  bool CheckMirrors = false;
  std::string Folder;
};

// Every --mirror must be an absolute http or https URL with a host; the first that is not is
// named, so nothing is fetched from a list the user mistyped.
bool CheckMirrorUrls(const std::vector<std::string>& mirrors, std::string& error) {
  for (const std::string& url : mirrors) {
    std::string why;
    if (!IsMirrorUrl(url, &why)) {
      error = "bad --mirror \"" + url + "\": " + why;
      return false;
    }
  }
  return true;
}

std::optional<TOptions> ParseOptions(int argc, char** argv, std::string& error) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--version" || arg == "-V") {
      options.Version = true;
    } else if (arg == "--check-mirrors") {
      options.CheckMirrors = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.Quiet = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.Verbose = true;
    } else if (arg == "--mirror") {
      if (i + 1 >= argc) {
        error = "--mirror needs a URL";
        return std::nullopt;
      }
      options.Mirrors.push_back(argv[++i]);
    } else if (arg.rfind("--mirror=", 0) == 0) {
      options.Mirrors.push_back(arg.substr(9));
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return std::nullopt;
    } else if (options.Folder.empty()) {
      options.Folder = arg;
    } else {
      error = "only one FOLDER may be given";
      return std::nullopt;
    }
  }
  if (!CheckMirrorUrls(options.Mirrors, error)) return std::nullopt;
  if (options.CheckMirrors && !options.Folder.empty()) {
    error = "--check-mirrors takes no FOLDER";
    return std::nullopt;
  }
  if (!options.Help && !options.Version && !options.CheckMirrors && options.Folder.empty()) {
    error = "FOLDER is missing";
    return std::nullopt;
  }
  return options;
}

// The engine's messages, read by the main thread in order.
class TQueueSink : public TMessageSink {
 public:
  using TMessageSink::Post;
  struct TMessage {
    uint32_t Message;
    int64_t WParam;
    std::string Detail;
  };
  void Post(uint32_t message, int64_t wParam, const std::string& detail) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({message, wParam, detail});
    }
    posted_.notify_one();
  }
  std::optional<TMessage> Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
    TMessage message = queue_.front();
    queue_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<TMessage> queue_;
};

bool g_progressShown = false;  // written before the handlers are installed and by the main thread

// Posted by the signal thread: wParam is the signal that asks the download to stop.
constexpr uint32_t kStopRequested = WM_USER + 200;
// The sink of the running download, once there is one; a signal before that stops at once.
std::atomic<TQueueSink*> g_stopSink{nullptr};

// SIGINT and SIGTERM are blocked in every thread and taken here, so the main thread can make
// the written blocks durable before the process ends. A second signal stops at once.
void WaitForStopSignals(sigset_t signals) {
  bool asked = false;
  while (true) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    TQueueSink* sink = g_stopSink.load();
    if (asked || sink == nullptr) _exit(128 + signal);
    asked = true;
    sink->Post(kStopRequested, signal, std::string());
  }
}

void InstallSignalHandlers() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Before any other thread exists, so every later thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WaitForStopSignals, signals).detach();
}

// Engine threads may still run: leave without running destructors under them.
[[noreturn]] void Leave(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

[[noreturn]] void Fail(const std::string& message) {
  if (g_progressShown) std::cout << "\n";
  std::cerr << "fetchwell-cli: " << message << "\n";
  Leave(kExitError);
}

std::string DecimalSeparator() {
  std::setlocale(LC_ALL, "");
  const lconv* conventions = std::localeconv();
  return conventions && conventions->decimal_point && *conventions->decimal_point
             ? conventions->decimal_point
             : ".";
}

// Why the folder could not be made, as the system says it: the last mkdir's error, or that of
// the folder itself when it tells more (a file in the way gives "Not a directory").
std::string FolderFailure(const std::string& folder, int forceError) {
  int error = forceError;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != ENOENT) error = errno;
  return std::strerror(error != 0 ? error : ENOENT);
}

void PrepareFolder(const std::string& folder) {
  if (!DirectoryExists(folder)) {
    errno = 0;
    ForceFolders(folder);
    const int forceError = errno;
    if (!DirectoryExists(folder)) {
      Fail("cannot create the folder " + folder + ": " + FolderFailure(folder, forceError));
    }
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    Fail("the folder " + folder + " is not writable: " + std::strerror(errno));
  }
}

// One line per mirror after "Connection failed!": its URL and why it is not usable, from
// the probe or, for a mirror dropped during the download, from the drop. A URL the list
// repeats is named once.
void ReportMirrorOutcomes(const std::vector<TMirrorOutcome>& outcomes,
                          const TMirrorLedger& ledger) {
  std::set<std::string> named;
  for (const TMirrorOutcome& outcome : outcomes) {
    if (!named.insert(outcome.Url).second) continue;
    const std::string dropped = ledger.DropReason(outcome.Url);
    const std::string why = !outcome.Usable    ? outcome.Reason
                            : !dropped.empty() ? "dropped: " + dropped
                                               : "usable";
    std::cerr << "  " << outcome.Url << ": " << why << "\n";
  }
}

// --verbose: the mirrors the probe found unusable, before the download starts.
void ShowUnusedMirrors(const std::vector<TMirrorOutcome>& outcomes) {
  std::set<std::string> named;
  for (const TMirrorOutcome& outcome : outcomes) {
    if (outcome.Usable || !named.insert(outcome.Url).second) continue;
    std::cerr << "mirror not used: " << outcome.Url << ": " << outcome.Reason << "\n";
  }
}

class TTerminal {
 public:
  TTerminal(bool quiet) : quiet_(quiet), interactive_(::isatty(STDOUT_FILENO) == 1) {}
  void Show(const std::string& line) {
    if (quiet_) return;
    if (interactive_) {
      std::cout << "\r" << line << "\x1b[K" << std::flush;
      g_progressShown = true;
    } else {
      std::cout << line << "\n" << std::flush;
    }
  }
  void EndLine() {
    if (g_progressShown) std::cout << "\n";
    g_progressShown = false;
  }

 private:
  const bool quiet_;
  const bool interactive_;
};

int Download(const TOptions& options) {
  PrepareFolder(options.Folder);
  const std::string finalPath = options.Folder + "/" + std::string(TargetFileName);
  const std::string partialPath = finalPath + std::string(PartialSuffix);
  // Before any mirror is asked: a finish broken off is completed, and a file already at the
  // final name counts as done only when every block of it checks out.
  const TTargetCheck settled = SettleTarget(finalPath);
  if (settled.State == TTargetState::Wrong) Fail(settled.Problem);
  if (settled.State == TTargetState::Complete) {
    std::cout << finalPath << "\n";
    return kExitComplete;
  }
  if (!FileExists(partialPath) && GetDiskFree(partialPath) < TargetFileSize) {
    Fail("Not enough space in target disc.");
  }

  const std::string separator = DecimalSeparator();
  TTerminal terminal(options.Quiet);
  TProgressLine progress(TargetFileSize, separator);
  auto sink = std::make_shared<TQueueSink>();
  // Kept for the life of the process: the signal thread may post to it until _exit.
  static std::shared_ptr<TQueueSink> keptSink = sink;
  g_stopSink.store(keptSink.get());
  const std::vector<std::string> mirrors = options.Mirrors.empty() ? MirrorList() : options.Mirrors;
  if (!options.Quiet) std::cout << "Connecting..." << std::endl;
  auto ledger = std::make_shared<TMirrorLedger>();
  TEngineOptions engineOptions;
  engineOptions.Observer = ledger;
  std::shared_ptr<TDownloadControl> download =
      NewDownloadManager(sink, partialPath, mirrors, TTarget::BuiltIn(), engineOptions);
  // --verbose: drops as they happen, between progress lines; the bytes table at the end.
  const auto showDrops = [&] {
    if (!options.Verbose) return;
    for (const std::string& line : ledger->TakeDropLines()) {
      terminal.EndLine();
      std::cerr << line << "\n" << std::flush;
    }
  };
  const auto showTable = [&] {
    if (options.Verbose) std::cerr << ledger->Table(mirrors, separator) << std::flush;
  };

  bool running = false;
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextTick - std::chrono::steady_clock::now());
    const auto message = sink->Next(std::max(wait, std::chrono::milliseconds(0)));
    showDrops();
    if (!message) {
      nextTick += std::chrono::seconds(1);
      if (running) {
        terminal.Show(
            progress.Tick(download->GetReceived(), [&] { return download->SampleRates(); }));
      }
      continue;
    }
    switch (message->Message) {
      case WM_SETSTATUS:
        if (message->WParam == 0) {
          terminal.EndLine();
          std::cerr << "Connection failed!\n";
          ReportMirrorOutcomes(download->MirrorOutcomes(), *ledger);
          if (running) showTable();
          return kExitNoMirror;
        }
        if (options.Verbose) ShowUnusedMirrors(download->MirrorOutcomes());
        running = true;
        download->ResumeAll();
        terminal.Show(progress.Text(download->GetReceived()));
        break;
      case WM_ADJUSTURL:
        download->BalanceWorkers();
        break;
      case WM_DOWNLOADFINISH:
        terminal.Show(progress.FinishedText());
        terminal.EndLine();
        showTable();
        std::cout << (message->Detail.empty() ? finalPath : message->Detail) << "\n";
        return kExitComplete;
      case WM_DOWNLOADERROR:
        terminal.EndLine();
        showTable();
        Fail(message->Detail);
      case kStopRequested:
        // What was written is kept: synced, then marked stored, before the process ends.
        download->FlushStored();
        terminal.EndLine();
        return 128 + static_cast<int>(message->WParam);
      default:
        break;
    }
  }
}

}  // namespace
}  // namespace fetchwell

int main(int argc, char** argv) {
  using namespace fetchwell;
  std::string error;
  const std::optional<TOptions> options = ParseOptions(argc, argv, error);
  if (!options) {
    std::cerr << "fetchwell-cli: " << error << "\n" << kUsage;
    return kExitError;
  }
  if (options->Help) {
    std::cout << kUsage;
    return kExitComplete;
  }
  if (options->Version) {
    std::cout << "fetchwell-cli " << kVersion << "\n";
    return kExitComplete;
  }
  InstallSignalHandlers();
  if (options->CheckMirrors) {
    const std::vector<std::string>& mirrors =
        options->Mirrors.empty() ? MirrorList() : options->Mirrors;
    Leave(RunMirrorCheck(mirrors, TTarget::BuiltIn(), options->Quiet, DecimalSeparator()));
  }
  Leave(Download(*options));
}
