// Polls a condition instead of sleeping a fixed time; the timeout only ends a hang.
#pragma once

#include <chrono>
#include <thread>

namespace fetchwell::test {

// Runs idle between two looks at the condition: a pause, or a turn of an event loop.
template <typename Condition, typename Idle>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout, Idle idle) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    idle();
  }
  return true;
}

template <typename Condition>
bool WaitFor(Condition condition,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  return WaitFor(condition, timeout,
                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

}  // namespace fetchwell::test
