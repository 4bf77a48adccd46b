// What a front end may watch of a running download beyond its messages: which mirror was
// dropped and why, and how many bytes each mirror sent. Optional (TEngineOptions::Observer);
// called on engine threads, so an observer must be thread-safe and return quickly.
#pragma once

#include <cstdint>
#include <string>

namespace fetchwell {

class TEngineObserver {
 public:
  virtual ~TEngineObserver() = default;
  // The worker of url stopped for good; why says what it saw.
  virtual void MirrorDropped(const std::string& url, const std::string& why) = 0;
  // bytes more arrived from url, by its worker or by a takeover.
  virtual void MirrorReceived(const std::string& url, int64_t bytes) = 0;
};

}  // namespace fetchwell
