#pragma once

// QUIC connections over ngtcp2 with platform/tls as their TLS: a client
// (Dial, which sends a Chrome-shaped hello unless told otherwise) and a
// server (Listener), each on its own UDP socket driven by one loop thread
// that owns every ngtcp2 call. Streams, datagrams and the connection's
// close are offered to any thread; a blocking call ends at its deadline,
// when the connection ends, or when Close is called.
//
// HTTP/3 (nghttp3) rides on the same connection when the ALPN is "h3":
// Http3Request on the client, an Http3Handler on the server. Streams that
// the HTTP/3 layer does not own (a server sees them by their first bytes,
// RawStreamPrefix) go to AcceptStream.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/quic/congestion.h"
#include "platform/tls/cert_verifier.h"
#include "platform/tls/error.h"
#include "platform/tls/hello_template.h"
#include "platform/tls/server.h"

namespace tivane::platform::quic {

using tls::Error;
using tls::Result;
using tls::Status;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct Settings {
  uint64_t initial_stream_window = 8 << 20;
  uint64_t max_stream_window = 8 << 20;
  uint64_t initial_connection_window = 20 << 20;
  uint64_t max_connection_window = 20 << 20;
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds keep_alive{0};  // 0: none
  uint64_t max_incoming_bidi_streams = 1024;
  uint64_t max_incoming_uni_streams = 16;  // HTTP/3 control and QPACK streams
  bool datagrams = false;
  uint64_t max_datagram_frame = 1200;  // the largest datagram frame we accept
  bool path_mtu_discovery = true;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static Result<Address> Parse(const std::string& ip, uint16_t port);
  std::string ToString() const;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A datagram path in place of a socket of our own (a socket wrapped in
// masks, say). Send may be called from the loop thread and must not block
// for long; Receive blocks until a datagram comes or Close is called, which
// wakes it. The loop calls Close once it has stopped.
class PacketConduit {
 public:
  virtual ~PacketConduit() = default;
  virtual void Send(std::span<const uint8_t> datagram, const Address& to) = 0;
  // One datagram into out, its length and sender; an error once closed.
  virtual Result<size_t> Receive(std::span<uint8_t> out, Address* from) = 0;
  virtual Address local() const = 0;
  virtual void Close() = 0;
};

struct HttpHeader {
  std::string name, value;
};
struct HttpRequest {
  std::string method = "GET", scheme = "https", authority, path = "/";
  std::vector<HttpHeader> headers;
  Bytes body;
};
struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  Bytes body;
  // The value of the first header of that name (lower case), or empty.
  std::string Header(std::string_view name) const;
};

class Connection;
// The server's answer to one HTTP/3 request; runs on the loop thread.
using Http3Handler = std::function<HttpResponse(Connection&, const HttpRequest&)>;

// The answer to one HTTP/3 request given from any thread, when it is ready:
// Respond once, or Begin, Write the body in pieces and End. A responder
// dropped before it answered (or before End) resets the request stream.
class Http3Responder {
 public:
  struct State;
  explicit Http3Responder(std::shared_ptr<State> state);
  ~Http3Responder();
  Http3Responder(const Http3Responder&) = delete;
  Http3Responder& operator=(const Http3Responder&) = delete;

  Status Respond(HttpResponse response);
  // Status and headers now; the body follows (no content-length unless given).
  Status Begin(int status, std::vector<HttpHeader> headers);
  // Waits while much of the body is still unacknowledged, until the deadline.
  Status Write(std::span<const uint8_t> data, Deadline deadline = {});
  Status End();

 private:
  std::shared_ptr<State> state_;
};
// Takes the request on the loop thread and must not block there: it answers
// through the responder, at once or later from another thread.
using Http3LaterHandler =
    std::function<void(Connection&, const HttpRequest&, std::shared_ptr<Http3Responder>)>;

struct ClientOptions {
  Address remote;
  std::string server_name;  // SNI and certificate name
  std::vector<std::string> alpn = {"h3"};
  tls::VerifyOptions verify;
  // The hello to imitate (its QUIC form is derived from it); null: Chrome's.
  const tls::HelloSpec* hello = nullptr;
  Settings settings;
  std::chrono::milliseconds handshake_timeout{10000};
  tls::KeyLogWriter key_log;
  // Our own connection IDs empty, as Chrome's are.
  bool zero_length_source_cid = false;
  // The datagrams' path; none: a UDP socket of our own connected to remote.
  std::shared_ptr<PacketConduit> conduit;
  // Called with the connection before its handshake starts: closing it from
  // another thread from then on ends the Dial with the close's error.
  std::function<void(const std::shared_ptr<Connection>&)> dialing;
};

struct ServerOptions {
  Address local;
  std::shared_ptr<const tls::ServerConfig> tls;  // its alpn lists what we accept
  Settings settings;
  Http3Handler http3;  // for connections that chose "h3"
  Http3LaterHandler http3_later;  // in place of http3 when set
  // First bytes of a client stream that belongs to the application and not
  // to HTTP/3 (empty: every client stream of an "h3" connection is HTTP/3).
  Bytes raw_stream_prefix;
  // A secret from which the reset tokens of our connection IDs are derived;
  // a packet for a connection we no longer know is then answered with a
  // stateless reset (RFC 9000, 10.3). Empty: no resets are sent.
  Bytes stateless_reset_key;
  // The datagrams' path; none: a UDP socket of our own bound to local.
  std::shared_ptr<PacketConduit> conduit;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new bidirectional stream; fails at once when the peer allows no more.
  Result<int64_t> OpenStream();
  // Queues bytes (and the stream's end with fin); waits while much is queued.
  Status Write(int64_t stream, std::span<const uint8_t> data, bool fin = false, Deadline deadline = {});
  // Some bytes of the stream; 0 once the peer ended it.
  Result<size_t> Read(int64_t stream, std::span<uint8_t> out, Deadline deadline = {});
  // Abandons both directions of the stream with an application error code.
  void ResetStream(int64_t stream, uint64_t code);
  // Its user is done with the stream: what the peer still sends is refused,
  // and the stream is forgotten once both directions are over.
  void ReleaseStream(int64_t stream);
  // Streams the connection still keeps (HTTP/3's included).
  size_t stream_count() const;
  // A stream the peer opened (that HTTP/3 does not own).
  Result<int64_t> AcceptStream(Deadline deadline = {});

  // Datagrams (RFC 9221) when both sides enabled them.
  Status SendDatagram(std::span<const uint8_t> data);
  Result<Bytes> ReceiveDatagram(Deadline deadline = {});
  // The largest datagram payload the peer accepts; 0 before the handshake or without datagrams.
  size_t max_datagram_payload() const;

  // HTTP/3 request on an "h3" connection (client side).
  Result<HttpResponse> Http3Request(const HttpRequest& request, Deadline deadline = {});

  // Replaces the congestion controller; from the loop thread it applies at
  // once, from another thread before the next packet.
  void InstallCongestionControl(std::unique_ptr<CongestionControl> control);

  // Sends CONNECTION_CLOSE with an application error code, then ends.
  void Close(uint64_t code, const std::string& reason);
  bool closed() const;
  // Why the connection ended (Ok while it runs).
  Status error() const;
  std::string alpn() const;
  Address peer() const;
  Address local() const;
  // The ClientHello our client sent (handshake message, header included).
  Bytes sent_client_hello() const;
  // Statistics of the congestion state.
  uint64_t congestion_window() const;
  // The controller in force: "cubic" (ngtcp2's own) until one is installed.
  std::string congestion_control() const;
  uint64_t bytes_in_flight() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials, handshakes (until options.handshake_timeout) and returns the connection.
Result<std::shared_ptr<Connection>> Dial(const ClientOptions& options);

class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Listen(ServerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed.
  Result<std::shared_ptr<Connection>> Accept(Deadline deadline = {});
  Address local() const;
  // Closes every connection and the socket; Accept fails from now on.
  void Close();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The QUIC form of a browser hello: no session id, no padding extension
// (Initial packets are padded instead), "h3" ALPN and the transport
// parameters extension.
tls::HelloSpec QuicHelloSpec(const tls::HelloSpec& browser);

}  // namespace tivane::platform::quic
