#pragma once

// A loopback TCP relay in front of a TLS server that reads the record
// framing of both directions as it passes. For each connection it notes the
// ciphertext lengths of the records the server sent after the client's
// first protected record (its Finished) and before the client's end of the
// connection closed: what an observer on the wire sees of the post-handshake
// records, written independently of the TLS code.
// Connections are relayed one after another.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/sync/sync.h"

namespace korrin::testutil {

class RecordRelay {
 public:
  explicit RecordRelay(uint16_t upstream_port);  // throws when it cannot listen
  ~RecordRelay();
  RecordRelay(const RecordRelay&) = delete;
  RecordRelay& operator=(const RecordRelay&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Per finished connection, the lengths described above; waits until `n`
  // connections have ended (fewer after the timeout).
  std::vector<std::vector<uint16_t>> Finished(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Per finished connection, the payload of the first record the client
  // sent (its ClientHello, as it went on the wire); same wait as Finished.
  std::vector<std::vector<uint8_t>> FirstClientRecords(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Loop(std::stop_token stop);
  void Serve(int client, std::stop_token stop);

  uint16_t upstream_;
  tivane::platform::tls::testing::LoopbackListener listener_;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar changed_;
  std::vector<std::vector<uint16_t>> finished_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> first_client_records_ GUARDED_BY(mu_);
  std::jthread loop_;
};

}  // namespace korrin::testutil
