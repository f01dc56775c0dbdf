#pragma once

// The byte stream under a TLS connection. The connection never releases the
// stream's descriptor: Shutdown only wakes blocked calls, and the owner
// destroys the transport once no thread can be inside it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/tls/error.h"

namespace tivane::platform::tls {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Blocks until some bytes arrive; 0 means the peer closed its side.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // Blocks until a Read would not block, so that a caller can wait without
  // holding a buffer. Returns at once where the stream cannot tell, and
  // fails as Read would (kTimeout, kClosed).
  virtual Status WaitReadable() { return Ok(); }
  // Blocks until every byte is written.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Calls that wait past the deadline fail with kTimeout; nullopt clears it.
  // A call already waiting keeps the deadline it started with.
  virtual void SetDeadline(Deadline deadline) = 0;
  // From any thread: wakes blocked calls, which fail with kClosed, as do all
  // later ones. Releases nothing.
  virtual void Shutdown() = 0;
  // Half close: no more writes.
  virtual Status CloseWrite() = 0;
};

// A connected stream socket. Owns the descriptor and closes it on
// destruction, and holds no other: Shutdown shuts the socket down both
// ways, which wakes every poll() on it (and sends the peer its FIN).
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // A TCP connection to host:port (numeric addresses only), blocking.
  static Result<std::unique_ptr<SocketTransport>> Connect(const char* ip, uint16_t port);

  Result<size_t> Read(std::span<uint8_t> out) override;
  Status WaitReadable() override;
  Status Write(std::span<const uint8_t> data) override;
  void SetDeadline(Deadline deadline) override;
  void Shutdown() override;
  Status CloseWrite() override;
  int fd() const { return fd_; }

 private:
  Status Wait(short events);

  int fd_;
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> deadline_ns_{0};  // 0: none
};

}  // namespace tivane::platform::tls
