/*
 * Collects what engine threads report about each mirror and hands it to the reading thread under
 * one mutex. MirrorDropped both queues a printable line and records the latest reason per URL.
 * MirrorReceived adds to a per-URL byte count. TakeDropLines drains the queue, and Table formats a
 * copy of the counts.
 */
#include "cli/TMirrorLedger.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/uFormat.h"

namespace fetchwell {

void TMirrorLedger::MirrorDropped(const std::string& url, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingDrops_.push_back("mirror dropped: " + url + ": " + why);
  // Dropping the same URL twice queues two lines but keeps only the newer reason.
  dropReasons_[url] = why;
}

void TMirrorLedger::MirrorReceived(const std::string& url, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_[url] += bytes;
}

std::vector<std::string> TMirrorLedger::TakeDropLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping in an empty vector means each drop line is returned by exactly one call.
  return std::exchange(pendingDrops_, {});
}

std::string TMirrorLedger::DropReason(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = dropReasons_.find(url);
  return found == dropReasons_.end() ? std::string() : found->second;
}

std::string TMirrorLedger::Table(const std::vector<std::string>& mirrors,
                                 const std::string& decimalSeparator) const {
  std::map<std::string, int64_t> bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counts are copied so the formatting below runs without holding the lock.
    bytes = bytes_;
  }
  std::vector<std::pair<std::string, std::string>> rows;  // bytes text, rest of the line
  size_t width = 0;
  std::set<std::string> listed;
  for (const std::string& url : mirrors) {
    // A URL repeated in the list gets one row; a URL that never reported shows 0.
    if (!listed.insert(url).second) continue;
    const int64_t count = bytes.count(url) ? bytes.at(url) : 0;
    rows.push_back({std::to_string(count), FormatSize(count, decimalSeparator) + "  " + url});
    width = std::max(width, rows.back().first.size());
  }
  std::string table = "Bytes per mirror:\n";
  for (const auto& [count, rest] : rows)
    table += "  " + std::string(width - count.size(), ' ') + count + "  " + rest + "\n";
  return table;
}

}  // namespace fetchwell
