#pragma once

// Values that are costly to make (a document encoded from many records),
// made and stored on a thread of their own so that the caller's loop never
// waits for them. Per key, a value given while an older one is still
// unmade replaces it, and the values that are stored land in the order
// they were given. The destructor makes and stores what is pending before
// it returns, so the last value given before quitting is kept.

#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"

namespace tivane::kit {

class DeferredWrites {
 public:
  using Make = std::function<std::optional<std::string>()>;
  using Store = std::function<void(const std::string& key, std::string value)>;
  static constexpr size_t kMaxKeys = 64;

  // `store` runs on the writer's thread only.
  explicit DeferredWrites(Store store);
  ~DeferredWrites();
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;

  // `make` runs later on the writer's thread and must own what it reads;
  // none from it stores nothing. Beyond kMaxKeys pending keys the caller
  // waits for them and then makes and stores the value itself.
  void post(const std::string& key, Make make);
  // Waits until everything posted so far is stored.
  void flush();

 private:
  void writer();

  Store store_;
  platform::sync::ThreadMutex mu_;
  std::condition_variable wake_;  // the writer: a value or the end
  std::condition_variable idle_;  // flush(): nothing pending or being made
  // Bound kMaxKeys.
  std::map<std::string, Make> pending_ GUARDED_BY(mu_);
  // The writer is making one.
  bool busy_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started at the first post
};

}  // namespace tivane::kit
