/*
 * Turns lines read from a descriptor into changes of shared state and wakes whoever waits on that
 * state. readControl cuts the input into lines, handleLine maps the known words to calls on
 * HealthControl, and those calls queue a wake-up in Wake. The state is stored before the wake-up
 * is sent, so a waiter that leaves waitUntil and calls state() sees the change. Wake and
 * HealthControl each have a mutex of their own, and neither is held while the other is taken.
 */
#include "control.h"
#include "platform/sync/sync.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tivane::engine::cmd {

void reportLine(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void Wake::notify() {
  {
    tivane::platform::sync::MutexLock lk(mu_);
    queued_ = true;
  }
  cv_.notify_all();
}

void Wake::poke() {
  {
    tivane::platform::sync::MutexLock lk(mu_);
    ++pokes_;
  }
  cv_.notify_all();
}

bool Wake::waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop) {
  tivane::platform::sync::MutexLock lk(mu_);
  // Only a poke after this point ends the wait. An earlier one goes unseen, so the caller must set
  // what stop tests before it pokes.
  const uint64_t seen = pokes_;
  cv_.wait_until(lk, deadline,
                 [&]() REQUIRES(mu_) { return queued_ || pokes_ != seen || (stop && stop()); });
  // The deadline, a poke and a true stop all return false; the caller has to tell them apart.
  if (!queued_) return false;
  queued_ = false;
  return true;
}

HealthControl::State HealthControl::state() {
  tivane::platform::sync::MutexLock lk(mu_);
  return {generation_, background_};
}

void HealthControl::networkChanged() {
  if (onNetwork) onNetwork();
  {
    tivane::platform::sync::MutexLock lk(mu_);
    ++generation_;
  }
  notify();
}

void HealthControl::setBackground(bool on) {
  bool changed;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    changed = background_ != on;
    background_ = on;
  }
  if (changed) notify();
}

namespace {

void handleLine(std::string_view line, HealthControl& control) {
  // Lines that end in CR LF count too. A word that matches none below is ignored.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == "network") {
    control.networkChanged();
  } else if (line == "background") {
    control.setBackground(true);
  } else if (line == "foreground") {
    control.setBackground(false);
  }
}

// Waits until fd is readable; false when stopFd fired first.
bool readable(int fd, int stopFd) {
  if (stopFd < 0) return true;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int r = tivane::platform::sync::Poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Checked before fd, so the stop wins when both are ready. Any event counts, a hang-up as much
    // as a byte.
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

// Keeps readControl from returning while the input is still open: its caller in main.cc sends
// SIGTERM as soon as it returns.
void drain(int fd, int stopFd) {
  char buf[4096];
  for (;;) {
    if (!readable(fd, stopFd)) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void readControl(int fd, HealthControl& control, int stopFd) {
  std::string pending;
  char buf[kControlLineMax];
  for (;;) {
    if (!readable(fd, stopFd)) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a line feed still counts, when it fits.
      if (n == 0 && !pending.empty() && pending.size() <= kControlLineMax) handleLine(pending, control);
      if (n < 0) drain(fd, stopFd);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // The line with its line end must fit the 64-byte buffer.
      if (nl + 1 > kControlLineMax) {
        drain(fd, stopFd);
        return;
      }
      // The view points into pending, so the line must be handled before the erase.
      handleLine(std::string_view(pending).substr(0, nl), control);
      pending.erase(0, nl + 1);
    }
    // 64 bytes without a line feed can no longer fit, as the line feed would be byte 65.
    if (pending.size() >= kControlLineMax) {
      drain(fd, stopFd);
      return;
    }
  }
}

}  // namespace tivane::engine::cmd
