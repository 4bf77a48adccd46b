/*
 * Implements the engine tests' helpers. TRecordingSink keeps every post under a mutex; Next hands
 * them out in order through a read cursor, while All and Count see the whole history.
 * TScratchFolder creates a unique folder and deletes it with its contents. Drive pumps the sink on
 * the test thread until the download finishes, fails, finds no mirror or runs out of time.
 */
#include "tests/engine/EngineTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fetchwell::test {

void TRecordingSink::Post(uint32_t message, int64_t wParam, const std::string& detail) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back({message, wParam, detail});
  }
  // The notification is sent after the lock is released, so a woken Next does not block at once on
  // the mutex.
  posted_.notify_all();
}

// Nothing is removed: nextIndex_ only advances, so All and Count still see consumed posts. The
// predicate covers spurious wake-ups and posts made before the call. It returns nullopt when no
// unread post arrives within the timeout.
std::optional<TPosted> TRecordingSink::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!posted_.wait_for(lock, timeout, [this] { return nextIndex_ < all_.size(); })) {
    return std::nullopt;
  }
  return all_[nextIndex_++];
}

std::vector<TPosted> TRecordingSink::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return all_;
}

// Counts across the whole history, including posts Next has already returned.
int TRecordingSink::Count(uint32_t message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const TPosted& posted : all_)
    count += posted.Message == message ? 1 : 0;
  return count;
}

TScratchFolder::TScratchFolder() {
  const char* base = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset. mkdtemp replaces the XXXXXX in place, so pattern then
  // holds the created path.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fetchwell-engine-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a sandbox");
  path_ = pattern;
}

TScratchFolder::~TScratchFolder() {
  std::error_code ignored;
  // Restores the owner's permissions on the folder itself, so a test that took them away does not
  // stop the removal. Errors are ignored, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<const std::string> PseudoRandomBytes(int64_t size, uint32_t seed) {
  auto bytes = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
  uint32_t state = seed;
  for (char& byte : *bytes) {
    // A linear congruential step; only the top byte is kept. With seed 7 the first state is
    // 3429651764, so the first byte is 204. The same seed always gives the same content.
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string ReadWholeFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  struct stat info {};
  // True for any existing path, directories included.
  return ::stat(path.c_str(), &info) == 0;
}

TEngineOptions QuickOptions() {
  TEngineOptions options;
  options.ProbeConnectTimeout = std::chrono::milliseconds(1000);
  options.ProbeSilenceTimeout = std::chrono::milliseconds(1000);
  options.ConnectTimeout = std::chrono::milliseconds(2000);
  options.SilenceTimeout = std::chrono::milliseconds(2000);
  options.BackoffFirst = std::chrono::milliseconds(100);
  options.BackoffCap = std::chrono::milliseconds(800);
  // Mirrors that fail are dropped after their failed tries, not after minutes of them.
  options.KeepRetryingFor = std::chrono::milliseconds(0);
  return options;
}

std::shared_ptr<TDownloadManager> StartManager(std::shared_ptr<TMessageSink> sink,
                                               const std::string& partialPath,
                                               std::vector<std::string> mirrors,
                                               const TTarget& target, TEngineOptions options) {
  auto manager = std::make_shared<TDownloadManager>(std::move(sink), partialPath,
                                                    std::move(mirrors), target, options);
  // The manager is started before it is returned, so the caller only has to drive it.
  manager->Start();
  return manager;
}

TDriveResult Drive(TDownloadControl& control, TRecordingSink& sink,
                   std::chrono::milliseconds timeout, const std::function<void()>& onReady) {
  // One deadline covers the whole run; each Next waits only for the time still left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TDriveResult result;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Running out of time leaves Outcome at TimedOut, with Last holding the last message seen.
    if (left.count() <= 0) return result;
    const std::optional<TPosted> posted = sink.Next(left);
    if (!posted) return result;
    result.Last = *posted;
    switch (posted->Message) {
      case WM_SETSTATUS:
        // A WParam of 0 means no mirror is usable. Any other value runs onReady and then
        // ResumeAll, and this happens on each such message.
        if (posted->WParam == 0) {
          result.Outcome = TOutcome::NoMirror;
          return result;
        }
        if (onReady) onReady();
        control.ResumeAll();
        break;
      case WM_ADJUSTURL:
        control.BalanceWorkers();
        break;
      case WM_DOWNLOADFINISH:
        result.Outcome = TOutcome::Finished;
        return result;
      case WM_DOWNLOADERROR:
        result.Outcome = TOutcome::Error;
        return result;
      // Other messages only update Last.
      default:
        break;
    }
  }
}

}  // namespace fetchwell::test
