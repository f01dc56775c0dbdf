#pragma once
// Processes as /proc shows them: who started whom, and who still runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tivane::helper::testing {

// State letter and parent of pid; state 0 when it is gone.
inline std::pair<char, pid_t> procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return {state, parent};
}

// Gone or a zombie: it runs no more and holds nothing open.
inline bool ended(pid_t pid) {
  char state = procState(pid).first;
  return state == 0 || state == 'Z' || state == 'X';
}

// Killed: ended within the limit. A process's pipes close before the kernel
// makes it a zombie, so a stop that waited for them may return first.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (procState(pid).second == parent) out.push_back(pid);
  }
  return out;
}

}  // namespace tivane::helper::testing
