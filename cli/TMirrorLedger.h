// What --verbose shows of a download: mirrors dropped on the way with why, and at the end the
// bytes each mirror sent. The engine's threads report into it; the terminal's thread reads it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TEngineObserver.h"

namespace fetchwell {

class TMirrorLedger : public TEngineObserver {
 public:
  void MirrorDropped(const std::string& url, const std::string& why) override;
  void MirrorReceived(const std::string& url, int64_t bytes) override;

  // The drops not taken before, as lines "mirror dropped: <url>: <why>", oldest first.
  std::vector<std::string> TakeDropLines();
  // Why url was dropped; empty when it was not.
  std::string DropReason(const std::string& url) const;
  // "Bytes per mirror:" and one line per distinct URL of mirrors, in list order: the bytes
  // right-aligned, their size text and the URL.
  std::string Table(const std::vector<std::string>& mirrors,
                    const std::string& decimalSeparator) const;

 private:
  mutable std::mutex mutex_;  // guards everything below; never held while printing
  std::vector<std::string> pendingDrops_;
  std::map<std::string, std::string> dropReasons_;
  std::map<std::string, int64_t> bytes_;
};

}  // namespace fetchwell
