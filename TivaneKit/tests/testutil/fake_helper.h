#pragma once

// Peers on a real Unix socket for the app's side of the helper protocol:
// an in-process fake helper whose answers a test scripts, and child
// processes (socat, python3) as peers we did not write.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TivaneKit/error.h"
#include "TivaneKit/wire.h"
#include "platform/async/task.h"
#include "platform/sync/mutex.h"

namespace tivane::kit::testing {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FakeHelper {
 public:
  struct Answer {
    std::vector<std::string> chunks;  // written one after another
    double delay = 0;                 // before the first chunk
    bool close = false;               // close without answering
  };
  using Script = std::function<Answer(const nlohmann::json& request)>;

  static Answer reply(const nlohmann::json& j) { return Answer{{j.dump() + "\n"}}; }

  FakeHelper(std::string path, Script script);
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  const std::string& path() const { return path_; }
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> commands() const;
  void setScript(Script script);

 private:
  void serve();
  void handle(int fd);

  std::string path_;
  int listen_ = -1;
  int wake_ = -1;  // eventfd that ends the serving thread
  mutable tivane::platform::sync::ThreadMutex mu_;
  Script script_ GUARDED_BY(mu_);
  std::vector<nlohmann::json> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

// A child process, ended by its pid on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to 5 s until a socket file appears at `path`.
bool waitForUnixSocket(const std::string& path);

// Runs `task` on `loop` to its end: the TivaneError it threw, if any; its
// value, if any, into `out`.
template <class T>
std::optional<TivaneError> runTask(tivane::platform::async::VirtualLoop& loop, tivane::platform::async::Task<T> task,
                                   T* out = nullptr) {
  auto h = tivane::platform::async::spawn(loop, std::move(task));
  loop.runUntil([&] { return h.done(); });
  try {
    auto v = h.get();
    if constexpr (!std::is_void_v<T>) {
      if (out) *out = v;
    }
  } catch (const TivaneError& e) {
    return e;
  }
  return std::nullopt;
}

// Lease settings that pass every check.
VlessSettings sampleSettings();

}  // namespace tivane::kit::testing
