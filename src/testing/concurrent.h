// Runs one body on several threads at once, to race code against itself.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace kestal::testing {

/// Starts `threads` threads running body(index) and waits for all of them.
inline void RunConcurrently(int threads, const std::function<void(int)>& body) {
  std::vector<std::jthread> running;
  running.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    running.emplace_back(body, i);
  }
}

}  // namespace kestal::testing
