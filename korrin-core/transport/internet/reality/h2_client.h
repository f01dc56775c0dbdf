#pragma once

// A small HTTP/2 client for the spider: GET requests one at a time over a
// connection already past its TLS handshake, response headers skipped,
// bodies kept up to kMaxSpiderBody. Reads idle out after `idle`.

#include <chrono>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/utils/browser_header.h"

namespace korrin::common::net {
class Conn;
}

namespace korrin::transport::internet::reality {

class H2Client {
 public:
  H2Client(common::net::Conn& conn, std::string authority, std::chrono::milliseconds idle)
      : conn_(conn), authority_(std::move(authority)), idle_(idle) {}

  // The connection preface and our settings.
  error Start();
  // The body of GET path (cut at the bound).
  Result<std::string> Get(const std::string& path, const common::utils::HttpHeader& header);
  // Reads and answers frames until the peer closes or the connection idles out.
  void Drain();

 private:
  struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  Result<Frame> ReadFrame();
  error WriteFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
  error Answer(const Frame& f);  // SETTINGS and PING

  common::net::Conn& conn_;
  std::string authority_;
  std::chrono::milliseconds idle_;
  std::mutex mu_;  // one request at a time
  uint32_t next_stream_ = 1;
};

}  // namespace korrin::transport::internet::reality
