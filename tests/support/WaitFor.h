// Polls a condition instead of sleeping a fixed time; the timeout only ends a hang.
#pragma once

#include <chrono>
#include <thread>

namespace fetchwell::test {

template <typename Condition>
bool WaitFor(Condition condition,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace fetchwell::test
