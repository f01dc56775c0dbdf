#pragma once

// A small HTTP/2 client for the spider over a connection already past its
// TLS handshake. Its connection preface, request headers and window updates
// are shaped like those of the browser the hello imitates, and requests from
// several crawlers run on the connection at once, each on a stream of its
// own. Response headers are skipped, bodies kept up to kMaxSpiderBody. The
// connection's reads idle out after `idle`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/utils/browser_header.h"
#include "platform/sync/sync.h"

namespace korrin::common::net {
class Conn;
}

namespace korrin::transport::internet::reality {

// What a browser's HTTP/2 shows before and with its first request.
struct H2Profile {
  std::vector<std::pair<uint16_t, uint32_t>> settings;  // in the order sent
  uint32_t window_update = 0;  // connection window increment after SETTINGS; 0: none
  std::vector<std::string_view> pseudo_order;  // :method, :authority, ... as sent
  bool priority = false;                       // HEADERS carry a priority block
  bool exclusive = false;
  uint8_t weight = 0;                          // as on the wire (weight - 1)
  std::vector<std::string_view> header_order;  // lower-case names; others follow by name
};

// The profile for a hello fingerprint's client name ("Chrome", "Firefox",
// "Safari", "iOS", "Android", ...); Chrome's for the rest.
const H2Profile& H2ProfileFor(std::string_view client);

class H2Client {
 public:
  H2Client(common::net::Conn& conn, std::string authority, std::chrono::milliseconds idle,
           const H2Profile& profile);
  // Joins the reader; the connection must have ended or idled out by then
  // (Drain), or have been closed.
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // The connection preface, the profile's SETTINGS and window update; starts
  // the reader of the connection.
  error Start();
  // The body of GET path (cut at the bound). Many may run at once.
  Result<std::string> Get(const std::string& path, const common::utils::HttpHeader& header);
  // Until the peer closes or the connection idles out.
  void Drain();

 private:
  struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  struct Stream {
    std::string body;
    uint32_t unacked = 0;  // received, not yet given back
    bool done = false;
    error err;
  };
  Result<Frame> ReadFrame();
  error WriteFrame(uint8_t type, uint8_t flags, uint32_t stream,
                   const std::string& payload);  // write_mu_ held
  error Send(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
  void ReadLoop();
  error Handle(Frame& f);

  common::net::Conn& conn_;
  const std::string authority_;
  const std::chrono::milliseconds idle_;
  const H2Profile& profile_;
  uint32_t window_ = 65535;       // our stream window, from the profile's settings
  uint32_t conn_window_ = 65535;  // our connection window
  uint32_t conn_unacked_ = 0;     // reader only

  tivane::platform::sync::Mutex
      write_mu_;              // frames go out whole; stream ids rise in the order sent
  uint32_t next_stream_ GUARDED_BY(write_mu_) = 1;

  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar changed_;
  std::map<uint32_t, Stream> streams_ GUARDED_BY(mu_);
  error ended_ GUARDED_BY(mu_);  // the reader has stopped
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread reader_;
};

}  // namespace korrin::transport::internet::reality
