/*
 * Fetches one HTTPS response over a connection that another task can cut off, and sorts failures
 * into status words. Send dials through the supplied function, puts a TLS client on the
 * connection, writes the GET and has readHead and parseHead take in the head. ReadBody then hands
 * out the bytes that came with the head before it reads more, so Send must have succeeded first.
 * healthConnectionSlot holds the closable connection, and contextWatcher can close it when a
 * context ends. The probe settings are one process-wide value behind settings_mu.
 */
#include "engine/probe_http.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/session/session.h"
#include "common/signal/notifier.h"
#include "common/signal/waitable.h"
#include "platform/sync/sync.h"
#include "platform/tls/client.h"
#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "transport/internet/tls/net_transport.h"

namespace tivane::engine {

namespace net = korrin::common::net;
namespace ktls = korrin::transport::internet::tls;
using korrin::ErrorCode;
using korrin::MakeError;

// ---- connection and slot ----

error healthConn::Close() {
  std::call_once(once_, [this] { err_ = conn_->Close(); });
  return err_;
}

Result<ConnPtr> healthConnectionSlot::adopt(ConnPtr conn) {
  auto wrapped = std::make_shared<healthConn>(std::move(conn));
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // The check and the store share one lock, so close() falls either before them, and the
    // connection is refused, or after them, and finds it in conn_. A refused connection is closed
    // below, once the lock is released.
    if (!closed_ && !conn_) {
      conn_ = wrapped;
      return ConnPtr(wrapped);
    }
  }
  (void)wrapped->Close();
  return korrin::common::context::Canceled();
}

void healthConnectionSlot::close() {
  std::shared_ptr<healthConn> held;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    closed_ = true;
    // Moving the pointer out lets Close run without mu_ held, so a slow close cannot block
    // adopt(). A second close() finds nothing left to do.
    held = std::move(conn_);
  }
  if (held) (void)held->Close();
}

// ---- dialing ----

std::string joinHostPort(const std::string& host, const std::string& port) {
  // An IPv6 host needs the brackets to keep its colons apart from the port's: "::1" and "443" give
  // "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<ConnPtr> dialProxy(const Context& ctx, korrin::core::Instance& instance, const std::string& host,
                          std::uint16_t port) {
  namespace session = korrin::common::session;
  Context c = session::SetForcedOutboundTagToContext(session::ContextWithPreconnectDisabled(ctx, true), "proxy");
  net::Destination dest{net::DomainAddress(host), net::Port(port), net::TCP};
  return korrin::core::Dial(c, instance, dest);
}

// ---- the exchange ----

struct probeExchange::tlsState {
  ConnPtr conn;
  std::unique_ptr<ktls::NetTransport> transport;
  std::unique_ptr<ptls::Client> client;
};

probeExchange::probeExchange(probeRequest request, probeDial dial)
    : request_(std::move(request)), dial_(std::move(dial)) {}

probeExchange::~probeExchange() = default;

namespace {

// The system's trust store, loaded on first use.
Result<std::shared_ptr<const ptls::RootStore>> systemRoots() {
  // The static is initialised once, even with several probes starting together. A failure is kept
  // as well, so later calls return the same error without a new read.
  static const auto loaded = ptls::RootStore::System();
  if (!loaded.ok()) return MakeError("tls: " + loaded.err().message());
  return *loaded;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool parseDecimal(std::string_view s, int64_t& out) {
  // Eighteen digits at most, 999999999999999999, fit int64_t, so from_chars cannot overflow and
  // its result needs no check. Signs and blanks fail the digit test.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

error badResponse(const std::string& why) { return MakeError("malformed HTTP response: " + why); }

// Interim responses (1xx but 101) are skipped, at most this many.
constexpr int kMaxInterimResponses = 5;

}  // namespace

Result<probeHead> parseHead(std::string_view text) {
  probeHead head;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.empty()) return badResponse("no status line");
  std::string_view status = lines[0];
  // Fixed positions in "HTTP/1.1 200 OK": the dot at 6, spaces at 8 and 12, the code at 9 to 11.
  // Twelve characters are enough when the server sends no reason.
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status[6] != '.' || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ')) {
    return badResponse("bad status line");
  }
  int64_t code = 0;
  if (!parseDecimal(status.substr(9, 3), code) || code < 100) return badResponse("bad status code");
  head.status = static_cast<int>(code);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) return badResponse("bad header line");
    if (line.front() == ' ' || line.front() == '\t') return badResponse("folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return badResponse("bad header line");
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return badResponse("bad header name");
    std::string_view value = trim(line.substr(colon + 1));
    if (equalFold(name, "Content-Length")) {
      // Repeated headers pass only with the same text: "5" twice is accepted, "5" and "05" are
      // refused although the numbers are equal.
      if (head.contentLengthHeader && head.contentLengthText != value) {
        return badResponse("differing Content-Length headers");
      }
      head.contentLengthHeader = true;
      head.contentLengthText = std::string(value);
    } else if (equalFold(name, "Transfer-Encoding")) {
      head.transferEncoding = true;
    }
  }
  // The order matters: a 304 with Content-Length: 512 still has no body, and Transfer-Encoding
  // overrides any length sent beside it. With neither header the default -1 stays, and the body
  // runs until the stream ends.
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    head.contentLength = 0;
  } else if (head.transferEncoding) {
    head.contentLength = -1;  // chunked: the probes never need such a body
  } else if (head.contentLengthHeader) {
    if (!parseDecimal(head.contentLengthText, head.contentLength)) return badResponse("bad Content-Length");
  }
  return head;
}

error probeExchange::Send(const Context& ctx) {
  if (error e = ctx.Err()) return e;
  Result<ConnPtr> conn = dial_(ctx, joinHostPort(request_.host, request_.port));
  if (!conn.ok()) return conn.err();
  std::shared_ptr<const ptls::RootStore> roots = request_.roots;
  if (!roots) {
    auto system = systemRoots();
    if (!system.ok()) return system.err();
    roots = *system;
  }
  ptls::HelloOptions options;
  options.server_name = request_.host;
  options.alpn = std::vector<std::string>{"http/1.1"};
  auto hello = ptls::BuildClientHello(ptls::PlainSpec(), options);
  if (!hello.ok()) return MakeError("tls: building the hello: " + hello.err().message());
  ptls::ClientConfig config;
  config.verify.roots = std::move(roots);
  config.verify.name = request_.host;
  config.min_version = ptls::kTls12;
  tls_ = std::make_unique<tlsState>();
  tls_->conn = *conn;
  tls_->transport = std::make_unique<ktls::NetTransport>(*conn);
  tls_->client = std::make_unique<ptls::Client>(*tls_->transport, std::move(config), std::move(*hello));
  ptls::HandshakeLimits limits;
  limits.deadline = ctx.Deadline();
  // The handshake gets its deadline through limits, but the later Write and Read calls take none
  // and depend on the one set here.
  tls_->transport->SetDeadline(ctx.Deadline());
  if (ptls::Status s = tls_->client->Handshake(limits); !s.ok()) return ktls::FromTLS(s, "tls handshake: ");
  std::string authority = joinHostPort(request_.host, request_.port);
  // Cuts the four characters ":443", so "example.com:443" becomes "example.com"; other ports stay
  // in the Host header.
  if (request_.port == "443") authority.resize(authority.size() - 4);
  const std::string text = "GET " + request_.path + " HTTP/1.1\r\nHost: " + authority +
                           "\r\nUser-Agent: " + request_.userAgent + "\r\nConnection: close\r\n\r\n";
  if (ptls::Status s = tls_->client->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !s.ok()) {
    return ktls::FromTLS(s);
  }
  return readHead();
}

error probeExchange::readHead() {
  std::string raw;
  for (int interim = 0;; ++interim) {
    size_t end = std::string::npos;
    size_t sep = 0;
    for (;;) {
      size_t crlf = raw.find("\r\n\r\n"), lf = raw.find("\n\n");
      // The earlier blank line wins. The buffer may already hold body bytes, and a "\n\n" among
      // them must not be taken for the end of a CRLF head.
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        end = crlf, sep = 4;
      } else if (lf != std::string::npos) {
        end = lf, sep = 2;
      }
      if (end != std::string::npos) break;
      if (raw.size() > kProbeMaxHeaderBytes) return badResponse("headers over 8192 bytes");
      std::uint8_t chunk[4096];
      ptls::Result<size_t> n = tls_->client->Read(chunk);
      if (!n.ok()) {
        if (n.err().code() == ptls::Code::kEof) return korrin::io::ErrUnexpectedEOF();
        return ktls::FromTLS(n.err());
      }
      raw.append(reinterpret_cast<const char*>(chunk), *n);
    }
    // The last chunk can complete a head past the limit: with 8000 bytes held and 4096 more read,
    // the blank line may lie at 9000, which the check before the read could not see.
    if (end > kProbeMaxHeaderBytes) return badResponse("headers over 8192 bytes");
    Result<probeHead> head = parseHead(std::string_view(raw).substr(0, end));
    if (!head.ok()) return head.err();
    raw.erase(0, end + sep);
    if (head->status >= 200 || head->status == 101) {
      head_ = std::move(*head);
      break;
    }
    // interim counts from 0, so five interim heads are skipped and a sixth one fails, while a
    // final head in sixth place is still accepted.
    if (interim == kMaxInterimResponses) return badResponse("too many interim responses");
  }
  body_.assign(raw.begin(), raw.end());
  body_pos_ = 0;
  body_left_ = head_.contentLength;
  return nullptr;
}

// Buffered bytes are not topped up from the stream, so a short count is no sign of the end. With a
// length of 10, 4 bytes buffered and room for 16, the calls give 4, then at most 6, then 0 once
// all 10 have come.
Result<std::size_t> probeExchange::ReadBody(std::span<std::uint8_t> out) {
  if (body_left_ == 0 || out.empty()) return std::size_t{0};
  std::size_t want = out.size();
  if (body_left_ > 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(body_left_));
  std::size_t n = 0;
  if (body_pos_ < body_.size()) {
    n = std::min(want, body_.size() - body_pos_);
    std::copy_n(body_.begin() + static_cast<std::ptrdiff_t>(body_pos_), n, out.begin());
    body_pos_ += n;
  } else {
    ptls::Result<size_t> r = tls_->client->Read(out.first(want));
    if (!r.ok()) {
      bool ended = r.err().code() == ptls::Code::kEof;
      // With no known length the end of the stream is the normal end of the body; with one, it
      // means that bytes are still owed.
      if (ended && body_left_ < 0) return std::size_t{0};
      if (ended) return korrin::io::ErrUnexpectedEOF();
      return ktls::FromTLS(r.err());
    }
    n = *r;
  }
  if (body_left_ > 0) body_left_ -= static_cast<int64_t>(n);
  return n;
}

// ---- the watcher ----

struct contextWatcher::state {
  korrin::common::signal::Notifier quit;
  std::jthread thread;
};

contextWatcher::contextWatcher(const Context& ctx, std::function<void()> fn) : s_(std::make_unique<state>()) {
  state* s = s_.get();
  // The thread holds a bare pointer to the heap state and its own copy of ctx. The pointer stays
  // valid because the destructor joins the thread before s_ is freed.
  s->thread = std::jthread([s, ctx, fn = std::move(fn)] {
    if (korrin::common::signal::Select({&ctx.Done(), &s->quit}) == 0) fn();
  });
}

contextWatcher::~contextWatcher() { finish(); }

void contextWatcher::finish() {
  // A joined thread is no longer joinable, which lets the destructor repeat an explicit finish().
  // The join also waits for a running fn, so fn must not call finish() itself.
  if (!s_ || !s_->thread.joinable()) return;
  s_->quit.Signal();
  s_->thread.join();
}

// ---- failures ----

namespace {

// Certificate checks, and the record-layer refusals of a first record that
// is no TLS (a plain-text server, a wrong protocol).
bool isTLSFault(ErrorCode code) {
  switch (code) {
    case ErrorCode::kTlsUntrustedChain:
    case ErrorCode::kTlsNameMismatch:
    case ErrorCode::kTlsCertificateExpired:
    case ErrorCode::kTlsPinMismatch:
    case ErrorCode::kTlsBadCertificate:
    case ErrorCode::kTlsUnexpectedMessage:
    case ErrorCode::kTlsProtocolVersion:
    case ErrorCode::kTlsRecordOverflow:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string healthError(const Context& ctx, const error& err) {
  namespace kctx = korrin::common::context;
  // The context is asked before the error, since closing the connection when it ends can surface
  // as some other read or write failure. An expired context therefore gives "timeout" even if err
  // looks like a transport or TLS fault.
  error ended = ctx.Err();
  if (ended == kctx::DeadlineExceeded()) return "timeout";
  if (korrin::Is(err, kctx::DeadlineExceeded()) || korrin::CodeOf(err) == ErrorCode::kTimeout) return "timeout";
  if (ended == kctx::Canceled() || korrin::Is(err, kctx::Canceled()) ||
      korrin::HasCode(err, ErrorCode::kTlsCancelled)) {
    return "cancelled";
  }
  if (isTLSFault(korrin::CodeOf(err))) return "tls";
  return "transport";
}

// ---- settings ----

namespace {

tivane::platform::sync::Mutex settings_mu;
// The settings in use, which settings_mu guards.
ProbeSettings& settingsLocked() REQUIRES(settings_mu) {
  static ProbeSettings current = ShippedProbeSettings();
  return current;
}

}  // namespace

const ProbeSettings& ShippedProbeSettings() {
  // The connectivity-check hosts of two large providers, and the service's
  // two API hosts (deployment values: the build's primary and secondary
  // API addresses).
  static const ProbeSettings shipped{
      {"www.google.com", "cp.cloudflare.com"},
      {qualityTarget{"192.0.2.10", "443"}, qualityTarget{"192.0.2.11", "8443"}},
      nullptr,
      nullptr,
  };
  return shipped;
}

ProbeSettings CurrentProbeSettings() {
  tivane::platform::sync::MutexLock lock(settings_mu);
  // Returns a copy, so a running probe keeps its values when the settings are swapped. The clock
  // is copied as a bare pointer and must outlive that use.
  return settingsLocked();
}

void WarmSystemRoots() { (void)systemRoots(); }

ScopedProbeSettings::ScopedProbeSettings(ProbeSettings settings) {
  tivane::platform::sync::MutexLock lock(settings_mu);
  // Nested objects must go in reverse order of creation: each restores what it found, so
  // destroying an outer one first would let the inner one bring the outer settings back.
  previous_ = std::exchange(settingsLocked(), std::move(settings));
}

ScopedProbeSettings::~ScopedProbeSettings() {
  tivane::platform::sync::MutexLock lock(settings_mu);
  settingsLocked() = std::move(previous_);
}

}  // namespace tivane::engine
