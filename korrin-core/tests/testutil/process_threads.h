#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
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

// Waits up to `limit` until thread `tid` of this process sleeps in the
// kernel (state S): a test that needs a thread blocked in a call before it
// acts waits for that, not for a fixed time a loaded machine may overrun.
inline bool WaitUntilSleeping(long tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  do {
    std::ifstream f(path);
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace korrin::testutil
