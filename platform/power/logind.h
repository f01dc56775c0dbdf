#pragma once

// Sleep, wake and power-off as logind announces them on the system bus.
// The watch holds a delay inhibitor for sleep and shutdown from the start,
// so that logind waits (up to its InhibitDelayMaxSec) after announcing a
// sleep; the owner calls release() once it has put its hold in force, and
// a fresh inhibitor is taken at wake. Events arrive on the watch's own
// thread; release() may be called from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/power/dbus_message.h"
#include "platform/sync/mutex.h"

namespace tivane::platform::power {

class LogindWatch {
 public:
  struct Events {
    std::function<void()> willSleep;
    std::function<void()> didWake;
    std::function<void()> willPowerOff;
  };
  static constexpr const char* kService = "org.freedesktop.login1";
  static constexpr const char* kPath = "/org/freedesktop/login1";
  static constexpr const char* kManager = "org.freedesktop.login1.Manager";
  static constexpr double kConnectTimeout = 5;

  // The system bus's address: DBUS_SYSTEM_BUS_ADDRESS or the standard socket.
  static std::string systemBusAddress();
  // Connects to the bus at `address` ("unix:path=..." or
  // "unix:abstract=..."), subscribes and asks for the inhibitor. Throws
  // std::runtime_error with the reason when the bus cannot be used.
  LogindWatch(const std::string& address, Events events);
  // Stops the thread, then closes the bus and any inhibitor.
  ~LogindWatch();
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  // Lets a pending sleep or shutdown go ahead.
  void release();
  bool holdsInhibitor() const;
  // The last failure of an inhibitor request, for the log.
  std::optional<std::string> inhibitError() const;

 private:
  void run(std::stop_token stop);
  void send(const std::vector<uint8_t>& bytes);
  void askInhibitor();
  void handle(const DBusMessage& m, std::vector<int>& fds);
  bool readSome(std::vector<int>& fds);

  Events events_;
  int socket_ = -1;
  int wake_ = -1;                        // eventfd that ends the thread's poll
  uint32_t serial_ = 0;                  // watch thread only (after the constructor)
  std::optional<uint32_t> inhibitCall_;  // watch thread only
  // logind's unique name, learnt from its answer to Inhibit; signals from
  // any other peer are ignored. Watch thread only.
  std::string logindName_;
  std::vector<uint8_t> inbox_;  // watch thread only; bound DBusMessage::kMaxBytes * 2
  mutable sync::ThreadMutex mu_;
  int inhibitor_ GUARDED_BY(mu_) = -1;
  std::optional<std::string> inhibitError_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace tivane::platform::power
