#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace korrin::testutil {

// The ids of this process's threads. Tests that check that the threads they
// started have ended compare ids, not counts: a thread of an earlier test (an
// idle pool thread timing out) may end meanwhile and hide one left behind.
inline std::set<long> ThreadIds() {
  // The first thread ever started may bring a helper of the sanitizer's own.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::set<long> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::strtol(e.path().filename().c_str(), nullptr, 10));
  return ids;
}

// How many threads run now that did not run in `before`.
inline std::size_t ThreadsSince(const std::set<long>& before) {
  std::size_t n = 0;
  for (long id : ThreadIds()) n += before.count(id) == 0;
  return n;
}

// The same once joined threads have had a second to leave the task list,
// where one may linger for a moment after its join.
inline std::size_t ThreadsLeftSince(const std::set<long>& before) {
  std::size_t n = ThreadsSince(before);
  for (int i = 0; i < 1000 && n != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadsSince(before);
  }
  return n;
}

}  // namespace korrin::testutil
