/*
 * Sends one HTTP/1.1 request over a freshly dialled connection and reads one response, within
 * limits on time and on the size of head and body. Do checks the URL, headers and method before it
 * dials, wraps the connection in TLS for https, writes the request and hands the connection to an
 * Exchange, whose single buffer carries bytes read past the head over to the body. A timer and the
 * requesting thread share the connection through a locked Deadline. Once dialling has begun, each
 * return passes through finish, which stops the timer and closes the connection.
 */
#include "common/protocol/http/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::common::protocol::http {

namespace errors = common::errors;

namespace {

bool IsToken(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Refuses spaces, control characters and DEL, any of which could break the request line; bytes
// from 0x80 up pass.
bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

std::shared_ptr<errors::Error> Malformed() { return errors::New("malformed HTTP response"); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Succeeds only if the whole text is a number no greater than the limit. Signs, a "0x" prefix,
// trailing characters and values too large for 64 bits all fail. On failure *out may still have
// been changed, so callers must not use it.
bool ParseUint(std::string_view s, int base, std::uint64_t limit, std::uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size() && *out <= limit;
}

// The connection of one request and whether its time ran out; the timer and
// the requesting thread both touch it.
struct Deadline {
  tivane::platform::sync::Mutex mu;
  // Empty until the dial succeeds and again once finish has taken it; the timer closes whatever it
  // finds here.
  std::shared_ptr<net::Conn> conn GUARDED_BY(mu);
  bool expired GUARDED_BY(mu) = false;
};

class Exchange {
 public:
  explicit Exchange(net::Conn& c) : c_(c) {}

  Result<Response> ReadHead() {
    for (;;) {
      std::size_t used = 0;
      // The head is parsed again from its start after each read, until its closing blank line has
      // arrived. Only the bytes of the head are then removed, so the beginning of the body stays
      // in the buffer.
      auto r = ParseResponseHead(buf_, &used);
      if (r.ok()) {
        buf_.erase(0, used);
        return r;
      }
      if (r.err() != ErrNotEnoughInfo()) return r.err();
      if (buf_.size() >= kMaxHeadBytes) return Malformed();
      if (error e = Fill()) return e;
    }
  }

  error ReadBody(const Response& head, std::string* body) {
    // These statuses have no body, whatever their headers say; waiting for one could last until
    // the time limit.
    if (head.status / 100 == 1 || head.status == 204 || head.status == 304) return nullptr;
    // Chunked coding is looked at before Content-Length and so wins when both are present. The
    // lookups rely on ParseResponseHead storing names in canonical form.
    auto te = head.header.find("Transfer-Encoding");
    if (te != head.header.end() && !te->second.empty() && te->second.back() == "chunked")
      return ReadChunked(body);
    auto cl = head.header.find("Content-Length");
    if (cl != head.header.end() && !cl->second.empty()) {
      std::uint64_t n = 0;
      if (!ParseUint(Trim(cl->second.front()), 10, kMaxBodyBytes, &n)) return Malformed();
      while (buf_.size() < n) {
        if (error e = Fill()) return e;
      }
      // Bytes beyond the announced length are ignored, as the connection is not used again.
      body->assign(buf_, 0, n);
      return nullptr;
    }
    // Delimited by the end of the connection.
    for (;;) {
      // Tested before each read, so a body that reaches the normal end is never over the limit.
      if (buf_.size() > kMaxBodyBytes) return Malformed();
      error e = Fill();
      if (e == korrin::io::ErrEOF()) break;
      if (e) return e;
    }
    *body = std::move(buf_);
    return nullptr;
  }

 private:
  error Fill() {
    std::uint8_t tmp[4096];
    auto r = c_.Read(tmp);
    if (r.n > 0) buf_.append(reinterpret_cast<const char*>(tmp), r.n);
    // Bytes win over an error that comes with them: they are kept and the call succeeds. A read
    // with neither bytes nor an error counts as the end of the stream, so the loops that call this
    // cannot spin on it.
    if (r.n > 0) return nullptr;
    return r.err ? r.err : korrin::io::ErrEOF();
  }

  // Takes one line off the buffer, without its CRLF. The end of the stream in the middle of a line
  // is malformed, since chunked data must close with its own zero-size chunk.
  error Line(std::string* out) {
    for (;;) {
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        out->assign(buf_, 0, nl);
        buf_.erase(0, nl + 2);
        return nullptr;
      }
      if (buf_.size() > kMaxHeadBytes) return Malformed();
      if (error e = Fill()) return e == korrin::io::ErrEOF() ? Malformed() : e;
    }
  }

  error ReadChunked(std::string* body) {
    for (;;) {
      std::string line;
      if (error e = Line(&line)) return e;
      // Anything after a semicolon is a chunk extension and is dropped: "1a;x=1" leaves "1a",
      // which is 26 bytes.
      std::string_view size = Trim(std::string_view(line).substr(0, line.find(';')));
      std::uint64_t n = 0;
      // Bounding n first also keeps the sum here and the n + 2 below from wrapping round.
      if (!ParseUint(size, 16, kMaxBodyBytes, &n) || body->size() + n > kMaxBodyBytes)
        return Malformed();
      if (n == 0) return nullptr;  // trailers are not read: the connection closes
      // The two extra bytes are the CRLF that closes the chunk's data; a 26-byte chunk waits for
      // 28.
      while (buf_.size() < n + 2) {
        if (error e = Fill()) return e == korrin::io::ErrEOF() ? Malformed() : e;
      }
      if (buf_.compare(n, 2, "\r\n") != 0) return Malformed();
      body->append(buf_, 0, n);
      buf_.erase(0, n + 2);
    }
  }

  net::Conn& c_;
  std::string buf_;
};

}  // namespace

std::string URL::HostPort() const {
  // A colon in the host means an IPv6 address, whose brackets ParseURL removed; they are put back
  // to set it apart from the port: "::1" and 8080 give "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<URL> ParseURL(std::string_view text) {
  auto hasScheme = [&](std::string_view scheme) {
    return text.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), text.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  URL u;
  std::string_view rest;
  if (hasScheme("http://")) {
    rest = text.substr(7);
  } else if (hasScheme("https://")) {
    rest = text.substr(8);
    u.https = true;
    u.port = 443;
  } else {
    return errors::New("unsupported URL: ", std::string(text));
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target.front() != '/') u.target.insert(0, "/");
  if (!Printable(u.target) || !Printable(authority) ||
      authority.find('@') != std::string_view::npos)
    return errors::New("invalid URL: ", std::string(text));
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return errors::New("invalid URL: ", std::string(text));
    // Inside brackets the colons belong to the address: "[::1]:8080" splits into "::1" and "8080".
    // After the bracket only a colon, or nothing, may follow.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return errors::New("invalid URL: ", std::string(text));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return errors::New("invalid URL: ", std::string(text));
  u.host = std::string(host);
  if (!port.empty()) {
    std::uint64_t p = 0;
    if (!ParseUint(port, 10, 65535, &p) || p == 0) return errors::New("invalid URL: ", std::string(text));
    u.port = static_cast<std::uint16_t>(p);
  }
  return u;
}

// Upper case at the start and after each hyphen, lower case elsewhere: "content-LENGTH" becomes
// "Content-Length" and "etag" becomes "Etag".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Works on a prefix of the stream: without the blank line it asks for more, unless the limit is
// already passed. *used is set only on success and counts the blank line.
Result<Response> ParseResponseHead(std::string_view bytes, std::size_t* used) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() > kMaxHeadBytes) return Malformed();
    return ErrNotEnoughInfo();
  }
  if (end + 4 > kMaxHeadBytes) return Malformed();
  // Keeps the CRLF of the last line, so every line in head ends with one and the searches below
  // always find it.
  std::string_view head = bytes.substr(0, end + 2);
  Response r;
  // "HTTP/1.x NNN reason"
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // Twelve characters are the minimum, as in "HTTP/1.1 200": version digit at 7, space at 8, code
  // at 9 to 11. The reason may be missing, but whatever follows the code must start with a space.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(status[7])) || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' '))
    return Malformed();
  std::uint64_t code = 0;
  if (!ParseUint(status.substr(9, 3), 10, 999, &code) || code < 100) return Malformed();
  r.status = static_cast<int>(code);
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed();
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsToken)) return Malformed();
    std::string_view value = Trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
      return Malformed();
    // A repeated header adds a value to its list and keeps the order of arrival.
    r.header[CanonicalHeaderKey(name)].emplace_back(value);
  }
  *used = end + 4;
  return r;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  auto u = ParseURL(req.url);
  if (!u.ok()) return u.err();
  for (const auto& [name, values] : req.header) {
    bool bad = name.empty() || !std::all_of(name.begin(), name.end(), IsToken);
    for (const auto& v : values) {
      // Values are pasted into the request as they are, so a CR or LF would end the header line
      // early. The explicit length of 3 is needed to include the NUL in the search.
      bad = bad || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    }
    if (bad) return errors::New("invalid header field ", name);
  }
  // all_of is true for an empty string, so an empty method is turned into a space, which is no
  // token and fails.
  if (!IsToken(req.method.empty() ? ' ' : req.method[0]) ||
      !std::all_of(req.method.begin(), req.method.end(), IsToken))
    return errors::New("invalid method ", req.method);

  clock::Clock& clk = *o_.clk;
  // Two guards share one limit: the context bounds the dial and the handshake, while the timer
  // closes the connection under the later writes and reads, which take no context.
  auto withLimit = context::WithTimeout(ctx, o_.timeout, clk);
  const Context dctx = withLimit.first;
  const context::CancelFunc cancel = withLimit.second;
  auto state = std::make_shared<Deadline>();
  auto timer = clk.AfterFunc(o_.timeout, [state] {
    std::shared_ptr<net::Conn> c;
    {
      tivane::platform::sync::MutexLock lk(state->mu);
      state->expired = true;
      c = state->conn;
    }
    if (c) (void)c->Close();
  });
  auto finish = [&](Result<Response> r) -> Result<Response> {
    timer->Stop();
    cancel();
    std::shared_ptr<net::Conn> c;
    bool expired;
    {
      tivane::platform::sync::MutexLock lk(state->mu);
      // Moving the connection out under the lock means a timer that fires later finds nothing to
      // close. The close itself happens after the lock is released.
      c = std::move(state->conn);
      expired = state->expired;
    }
    if (c) (void)c->Close();
    // Expiry only changes how a failure is reported; a response that was completed is still
    // returned.
    if (!r.ok() && expired) return errors::New("request timed out")->Base(r.err());
    return r;
  };

  auto conn = o_.dial(dctx, "tcp", u->HostPort());
  if (!conn.ok()) return finish(conn.err());
  bool late;
  {
    tivane::platform::sync::MutexLock lk(state->mu);
    state->conn = *conn;
    // If the timer fired during the dial, it found no connection to close. The flag, read under
    // the same lock that publishes the connection, reveals this, and finish then closes it.
    late = state->expired;
  }
  if (late) return finish(errors::New("dial finished after the limit"));
  if (u->https) {
    if (!o_.tls) return finish(errors::New("unsupported URL: ", req.url));
    auto wrapped = o_.tls(dctx, *conn, u->host);
    if (!wrapped.ok()) return finish(wrapped.err());
    {
      tivane::platform::sync::MutexLock lk(state->mu);
      // From here on the timer and finish close the TLS connection instead of the plain one. The
      // flag is read again because the limit may have passed during the handshake.
      state->conn = *wrapped;
      late = state->expired;
    }
    conn = wrapped;
    if (late) return finish(errors::New("handshake finished after the limit"));
  }

  HttpHeader header = req.header;
  // The port is named only when it is not the scheme's default: "example.com" for https on 443,
  // "example.com:8443" otherwise.
  header["Host"] = {u->port == (u->https ? 443 : 80) ? u->host : u->HostPort()};
  // Asks the server to close after the response, which suits a body delimited by the end of the
  // connection.
  header["Connection"] = {"close"};
  // POST and PUT announce their length even when it is 0, so the server need not wonder whether a
  // body follows.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT")
    header["Content-Length"] = {std::to_string(req.body.size())};
  std::string out = req.method + " " + u->target + " HTTP/1.1\r\n";
  for (const auto& [name, values] : header) {
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  }
  out += "\r\n";
  out += req.body;
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  while (!rest.empty()) {
    auto w = (*conn)->Write(rest);
    if (w.err) return finish(w.err);
    // A write may take only part of the data; the loop goes on with what is left.
    rest = rest.subspan(w.n);
  }
  Exchange ex(**conn);
  auto resp = ex.ReadHead();
  // A connection that ends before the head is complete is reported as malformed, with the end of
  // stream kept as the cause.
  if (!resp.ok()) return finish(resp.err() == korrin::io::ErrEOF() ? Malformed()->Base(resp.err()) : resp.err());
  if (o_.read_body) {
    if (error e = ex.ReadBody(*resp, &resp->body)) return finish(e);
  }
  return finish(std::move(resp));
}

}  // namespace korrin::common::protocol::http
