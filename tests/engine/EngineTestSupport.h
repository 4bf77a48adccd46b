// Shared pieces of the engine tests: a message sink the test thread reads like a window's
// message loop, a sandbox folder, pseudo-random content and a front end that answers the
// engine's messages as the window does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/uMutiThdsDownload.h"
#include "platform/TMessageSink.h"

namespace fetchwell::test {

struct TPosted {
  uint32_t Message = 0;
  int64_t WParam = 0;
  std::string Detail;
};

// Keeps every post; Next hands them to the test thread one by one, in order.
class TRecordingSink : public TMessageSink {
 public:
  using TMessageSink::Post;
  void Post(uint32_t message, int64_t wParam, const std::string& detail) override;
  std::optional<TPosted> Next(std::chrono::milliseconds timeout);
  std::vector<TPosted> All() const;
  int Count(uint32_t message) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<TPosted> all_;
  size_t nextIndex_ = 0;
};

// A fresh folder under the temporary folder, removed with everything in it. An object, not
// a fixture (unlike tests/support/TSandbox.h), so a test can hold several; named apart from
// that fixture so the two never meet in one program.
class TScratchFolder {
 public:
  TScratchFolder();
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::shared_ptr<const std::string> PseudoRandomBytes(int64_t size, uint32_t seed = 7);
std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);

// Short waits so that stalls and back-offs play out within a test.
TEngineOptions QuickOptions();

std::shared_ptr<TDownloadManager> StartManager(std::shared_ptr<TMessageSink> sink,
                                               const std::string& partialPath,
                                               std::vector<std::string> mirrors,
                                               const TTarget& target,
                                               TEngineOptions options = QuickOptions());

enum class TOutcome { Finished, NoMirror, Error, TimedOut };

struct TDriveResult {
  TOutcome Outcome = TOutcome::TimedOut;
  TPosted Last;  // the message that ended the run
};

// Answers the engine's messages on the calling thread as the window does (ResumeAll on
// WM_SETSTATUS 1, BalanceWorkers on WM_ADJUSTURL) until the download finishes or fails.
// onReady runs just before the first ResumeAll.
TDriveResult Drive(TDownloadControl& control, TRecordingSink& sink,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   const std::function<void()>& onReady = {});

}  // namespace fetchwell::test
