/*
 * Downloads the target from each distinct mirror block by block and judges it by size and digests,
 * with up to MostAtOnce auditors running in parallel. The auditor threads share nextMirror_ to
 * take mirrors in turn, bytes_ for progress and mirrorsDone_ for completion, and each writes only
 * the verdict at its own index. The calling thread waits on a condition variable and reports
 * Progress every TickInterval until all mirrors are done, then once more after the threads are
 * joined. VerdictLine turns a verdict into one line of text.
 */
#include "shell/TMirrorAudit.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "engine/uFormat.h"
#include "integrity/uFileMD5.h"
#include "platform/THttpClient.h"
#include "platform/TMemoryStream.h"

namespace fetchwell {
namespace {

constexpr size_t kBlockNumbersShown = 10;

// Keeps the first occurrence of each URL in its original order. Comparison is exact, so URLs
// differing in case or a trailing slash stay distinct.
std::vector<std::string> Distinct(const std::vector<std::string>& mirrors) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& url : mirrors) {
    if (seen.insert(url).second) distinct.push_back(url);
  }
  return distinct;
}

// A HEAD that failed: a status is the mirror's answer, anything else means no answer.
std::string HeadFailure(const THttpError& error) {
  if (error.Failure() == THttpFailure::Status) return "HTTP " + std::to_string(error.Status());
  return std::string("unreachable: ") + error.what();
}

std::string WrongBlocksReason(const std::vector<int32_t>& wrong, int32_t blocks) {
  std::string reason =
      std::to_string(wrong.size()) + " of " + std::to_string(blocks) + " blocks wrong: ";
  for (size_t i = 0; i < wrong.size() && i < kBlockNumbersShown; ++i) {
    if (i > 0) reason += ", ";
    reason += std::to_string(wrong[i]);
  }
  // Example: 12 wrong blocks out of 40 give "12 of 40 blocks wrong: " followed by the first ten
  // numbers and ", ...".
  if (wrong.size() > kBlockNumbersShown) reason += ", ...";
  return reason;
}

}  // namespace

TMirrorAudit::TMirrorAudit(const std::vector<std::string>& mirrors, TTarget target,
                           TAuditOptions options)
    : mirrors_(Distinct(mirrors)), target_(std::move(target)), options_(options) {}

std::vector<TMirrorVerdict> TMirrorAudit::Run(const TTick& onTick) {
  THttpClient::GlobalInit();
  std::vector<TMirrorVerdict> verdicts(mirrors_.size());
  std::mutex doneLock;
  std::condition_variable doneSignal;
  {
    // At least one auditor and never more than there are mirrors: MostAtOnce 0 with 5 mirrors
    // gives 1, and 8 with 3 mirrors gives 3. With no mirrors no thread starts and the wait ends at
    // once, since 0 of 0 are done.
    const size_t auditors =
        std::min(mirrors_.size(), static_cast<size_t>(std::max(1, options_.MostAtOnce)));
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < auditors; ++i) {
      threads.emplace_back([&] {
        AuditInTurn(verdicts);
        // Notifying under the lock means the waiter cannot miss the signal between checking the
        // count and starting to wait.
        std::lock_guard<std::mutex> lock(doneLock);
        doneSignal.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(doneLock);
    const auto allDone = [&] {
      return mirrorsDone_.load() == static_cast<int32_t>(mirrors_.size());
    };
    // wait_for with a predicate returns false only on a timeout with mirrors still pending, so
    // each interval reports one tick.
    while (!doneSignal.wait_for(lock, options_.TickInterval, allDone)) {
      if (onTick) onTick(Progress());
    }
  }  // the threads are joined here; each wrote only its own verdicts
  if (onTick) onTick(Progress());
  return verdicts;
}

// Each auditor takes the next mirror without one until none is left.
void TMirrorAudit::AuditInTurn(std::vector<TMirrorVerdict>& verdicts) {
  // Each pass draws the next index from nextMirror_ and stops at the first index past the last
  // mirror.
  for (size_t index = nextMirror_++; index < mirrors_.size(); index = nextMirror_++) {
    verdicts[index] = AuditOne(mirrors_[index]);
    // The count rises only after the verdict is stored.
    ++mirrorsDone_;
  }
}

TMirrorVerdict TMirrorAudit::AuditOne(const std::string& url) {
  TMirrorVerdict verdict;
  verdict.Url = url;
  THttpClient client;
  client.SetTimeouts({options_.ConnectTimeout, options_.SilenceTimeout});
  int64_t size = 0;
  try {
    // A failing HEAD ends this mirror's audit with only Url and Reason set, and Good left false.
    size = client.Head(url);
  } catch (const THttpError& error) {
    verdict.Reason = HeadFailure(error);
    return verdict;
  } catch (const std::exception& error) {
    verdict.Reason = std::string("unreachable: ") + error.what();
    return verdict;
  }
  if (size != target_.FileSize) {
    verdict.Reason =
        "size " + std::to_string(size) + ", expected " + std::to_string(target_.FileSize);
    return verdict;
  }

  TFileMD5 check(target_.DigestTable);
  TMemoryStream block;
  block.Reserve(target_.BlockSize);
  std::vector<int32_t> wrong;
  const auto start = std::chrono::steady_clock::now();
  int64_t counted = 0;  // this block's bytes already added to the shared count
  // The callback gets the bytes received so far within the current Get, so only the growth since
  // the last call goes into bytes_. Example: calls with 4096 and then 10000 add 4096 and then
  // 5904.
  client.SetOnWork([&](int64_t cumulative) {
    bytes_ += cumulative - counted;
    counted = cumulative;
  });
  for (int32_t blockNo = 1; blockNo <= target_.BlockCount; ++blockNo) {
    const int64_t length = target_.BlockLength(blockNo);
    block.SetSize(0);
    counted = 0;
    try {
      client.Get(url, target_.BlockStart(blockNo), target_.BlockEnd(blockNo), block);
    } catch (const std::exception& error) {
      verdict.Reason = "stopped at block " + std::to_string(blockNo) + ": " + error.what();
      return verdict;
    }
    // Bytes from a short reply are counted too; this total feeds the rate in VerdictLine.
    verdict.BlockBytes += block.Size();
    if (block.Size() != length) {
      verdict.Reason = "stopped at block " + std::to_string(blockNo) + ": the reply ended after " +
                       std::to_string(block.Size()) + " of " + std::to_string(length) + " bytes";
      return verdict;
    }
    // A mismatch is noted and the download goes on so that all wrong blocks are found, whereas a
    // transfer failure stops the audit at once.
    if (!check.CheckBlock(block, blockNo)) wrong.push_back(blockNo);
    verdict.BlocksChecked = blockNo;
    // BlockTime runs from before the first block to the end of the latest one, so the HEAD is not
    // included.
    verdict.BlockTime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
  verdict.Good = wrong.empty();
  if (!wrong.empty()) verdict.Reason = WrongBlocksReason(wrong, target_.BlockCount);
  return verdict;
}

TAuditProgress TMirrorAudit::Progress() const {
  // TotalBytes counts the whole file for every mirror, so Bytes stays below it when audits stop
  // early.
  return {.Bytes = bytes_.load(),
          .TotalBytes = target_.FileSize * static_cast<int64_t>(mirrors_.size()),
          .MirrorsDone = mirrorsDone_.load(),
          .Mirrors = static_cast<int32_t>(mirrors_.size())};
}

std::string VerdictLine(const TMirrorVerdict& verdict, std::string_view decimalSeparator) {
  if (!verdict.Good) return "bad " + verdict.Url + " " + verdict.Reason;
  // Clamping to 1 ms avoids a division by zero. Example: 2,000,000 bytes in 500 ms gives 4,000,000
  // bytes per second.
  const int64_t milliseconds = std::max<int64_t>(1, verdict.BlockTime.count());
  const int64_t rate = verdict.BlockBytes * 1000 / milliseconds;
  return "ok " + verdict.Url + " " + std::to_string(verdict.BlocksChecked) + " blocks, " +
         FormatRate(rate, decimalSeparator);
}

}  // namespace fetchwell
