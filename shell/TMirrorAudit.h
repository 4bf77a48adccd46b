// The publisher's mirror audit: does each mirror serve the target whole and intact? Every
// mirror is asked for the target's size (HEAD), then for every block in turn, each block's
// MD5 compared with the digest table. Mirrors are audited at the same time, each on its own
// thread and connection; only one block per mirror is held in memory at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/TTarget.h"

namespace fetchwell {

struct TAuditOptions {
  std::chrono::milliseconds ConnectTimeout{15000};
  // A request fails after this long without a byte.
  std::chrono::milliseconds SilenceTimeout{30000};
  // Mirrors audited at once; the rest wait for a free turn. Bounds memory (one block and one
  // connection each) however long the list is.
  int32_t MostAtOnce = 16;
  // How often Run's tick is called.
  std::chrono::milliseconds TickInterval{1000};
};

// The audit's finding about one mirror.
struct TMirrorVerdict {
  std::string Url;
  bool Good = false;
  // Empty for a good mirror, else one of "unreachable: <why>", "size <n>, expected <m>",
  // "HTTP <status>", "<k> of <n> blocks wrong: <block numbers, at most 10>",
  // "stopped at block <b>: <why>".
  std::string Reason;
  int32_t BlocksChecked = 0;
  int64_t BlockBytes = 0;                  // body bytes of the block requests
  std::chrono::milliseconds BlockTime{0};  // from the first block request to the last reply
};

struct TAuditProgress {
  int64_t Bytes = 0;  // block bytes received so far, every mirror together
  int64_t TotalBytes = 0;
  int32_t MirrorsDone = 0;
  int32_t Mirrors = 0;
};

class TMirrorAudit {
 public:
  using TTick = std::function<void(const TAuditProgress&)>;

  // A URL the list repeats is audited once, at its first place.
  TMirrorAudit(const std::vector<std::string>& mirrors, TTarget target, TAuditOptions options = {});

  // Audits every mirror and returns one verdict per distinct URL in list order. Blocks the
  // calling thread, which calls onTick every TickInterval until the audit ends.
  std::vector<TMirrorVerdict> Run(const TTick& onTick = {});

 private:
  TMirrorVerdict AuditOne(const std::string& url);
  void AuditInTurn(std::vector<TMirrorVerdict>& verdicts);
  TAuditProgress Progress() const;

  std::vector<std::string> mirrors_;
  const TTarget target_;
  const TAuditOptions options_;

  std::atomic<size_t> nextMirror_{0};  // the next list index without an auditor
  std::atomic<int64_t> bytes_{0};      // block bytes received, all mirrors
  std::atomic<int32_t> mirrorsDone_{0};
};

// The verdict's line for the terminal: "ok <url> <n> blocks, <rate>" or "bad <url> <reason>".
std::string VerdictLine(const TMirrorVerdict& verdict, std::string_view decimalSeparator);

}  // namespace fetchwell
