/*
 * Answers a request by fetching it from an HTTP/1.1 upstream and streaming the reply back over
 * HTTP/3. Answer copies the request into a task, where Forward checks it, connects, sends it,
 * parses the reply's head and passes the body through a BodyDecoder to the responder. Each fetch
 * has a connection of its own, kept in open_ while in use so that Stop can close it from another
 * thread; mu_ guards that set together with stopped_. Until Begin is called a failure can still
 * become a 400 or 502.
 */
#include "transport/internet/hysteria/reverse_proxy.h"

#include <algorithm>
#include <cctype>

#include "common/common.h"
#include "common/errors/errors.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;
namespace http = common::protocol::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialTimeout = 30s;
constexpr auto kIdleTimeout = 30s;  // the longest an upstream may keep us waiting for bytes
constexpr size_t kMaxLine = 4096;   // a chunk-size or trailer line

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// CR and LF are among these; inside a request line or field they would end it early and start
// another. Bytes from 0x80 up are let through.
bool Controls(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The characters HTTP allows in a method or field name. A space or colon fails, since it would
// move the boundary between name and value, and so does an empty string.
bool Token(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Fields that describe one hop and are not passed on.
bool HopByHop(std::string_view lower_name) {
  // The name must already be in lower case. std::less<> lets the set be searched with a
  // string_view without building a string.
  static const std::set<std::string, std::less<>> kHop = {
      "connection", "keep-alive", "proxy-connection",   "transfer-encoding",  "upgrade",
      "te",         "trailer",    "proxy-authenticate", "proxy-authorization"};
  return kHop.count(lower_name) > 0;
}

error ParseError(std::string_view url, std::string_view why) {
  return errors::New("parse \"", std::string(url), "\": ", std::string(why));
}

// Leaves exactly one slash at the seam: "/a/" and "/b", "/a" and "/b", or "/a" and "b" all give
// "/a/b". Two empty strings give "/", so the result is never empty.
std::string JoinSlash(const std::string& a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/', bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + std::string(b.substr(1));
  if (!aslash && !bslash) return a + "/" + std::string(b);
  return a + std::string(b);
}

}  // namespace

Result<Upstream> ParseUpstream(std::string_view url, bool insecure) {
  if (Controls(url)) return ParseError(url, "net/url: invalid control character in URL");
  Upstream up;
  std::string_view rest = url;
  size_t colon = rest.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(rest[0])) &&
                    std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                                [](unsigned char c) {
                                  return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                                });
  // A slash before the colon makes it part of a path, so "/run/a:b" goes on as a socket path,
  // while "1a:b" is an error because a scheme starts with a letter.
  if (!has_scheme && colon != std::string_view::npos &&
      rest.substr(0, colon).find('/') == std::string_view::npos) {
    return ParseError(url, "first path segment in URL cannot contain colon");
  }
  std::string scheme = has_scheme ? Lower(rest.substr(0, colon)) : "";
  if (has_scheme) rest.remove_prefix(colon + 1);
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string path(rest.substr(0, q));
  std::string query(q == std::string_view::npos ? "" : rest.substr(q + 1));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // Without a scheme the path is a Unix socket, spoken to in plain HTTP. The host then serves as a
  // name for the Host field, and no path or query is added to requests.
  if (scheme.empty() || scheme == "unix") {
    up.scheme = "http";
    up.host = "localhost";
    up.unix_socket = path;
    return up;
  }
  if (scheme != "http" && scheme != "https") return errors::New("unknown scheme");
  // A port, when given, is digits only.
  size_t close = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 literal. In "[::1]" the last colon is at 2, before
  // the bracket at 4, so there is no port; in "[::1]:80" it is at 5 and the port is "80". An empty
  // port passes and Connect fills it in.
  size_t port_colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[' && close == std::string_view::npos) {
    return ParseError(url, "missing ']' in host");
  }
  if (port_colon != std::string_view::npos &&
      (close == std::string_view::npos || port_colon > close)) {
    std::string_view port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return ParseError(url, "invalid port \":" + std::string(port) + "\" after host");
    }
  }
  up.scheme = scheme;
  up.host = std::string(authority);
  up.path = std::move(path);
  up.query = std::move(query);
  up.insecure = insecure;
  return up;
}

// Puts the configured path and query before the request's own: with path "/base/" and query "k=1",
// the target "/a?b=2#x" becomes "/base/a?k=1&b=2".
std::string UpstreamTarget(const Upstream& up, std::string_view request_target) {
  request_target = request_target.substr(0, request_target.find('#'));
  size_t q = request_target.find('?');
  std::string_view path = request_target.substr(0, q);
  std::string_view query =
      q == std::string_view::npos ? std::string_view() : request_target.substr(q + 1);
  std::string out = JoinSlash(up.path, path);
  if (out.front() != '/') out.insert(0, 1, '/');  // an opaque URL's path: still a request target
  std::string joined = up.query.empty() || query.empty() ? up.query + std::string(query)
                                                         : up.query + "&" + std::string(query);
  if (!joined.empty()) out += "?" + joined;
  return out;
}

// --- body framing ---

Result<BodyDecoder> BodyDecoder::ForHead(const http::Response& head, bool no_body) {
  // These replies end with their head whatever their length fields say; waiting for body bytes
  // would stall until the read deadline.
  if (no_body || head.status / 100 == 1 || head.status == 204 || head.status == 304)
    return BodyDecoder(State::kDone);
  // Transfer-Encoding is looked at before Content-Length and wins when both are present. The last
  // field value must be "chunked" as a whole, so a list such as "gzip, chunked" is refused.
  auto te = head.header.find("Transfer-Encoding");
  if (te != head.header.end() && !te->second.empty()) {
    if (Lower(te->second.back()) != "chunked")
      return errors::New("unsupported transfer encoding ", te->second.back());
    return BodyDecoder(State::kSize);
  }
  auto cl = head.header.find("Content-Length");
  if (cl != head.header.end() && !cl->second.empty()) {
    const std::string& v = cl->second.front();
    // Repeated equal lengths are accepted; different ones would leave the end of the body
    // ambiguous.
    for (const std::string& other : cl->second) {
      if (other != v) return errors::New("conflicting content lengths");
    }
    // Eighteen digits stay below 10^18 and so fit in 64 bits, which means stoull cannot throw. The
    // digit test also keeps out signs and blanks.
    if (v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return errors::New("invalid content length ", v);
    }
    BodyDecoder d(State::kLength);
    d.left_ = std::stoull(v);
    d.length_ = d.left_;
    // Feed changes state as it consumes bytes, and an empty body brings none, so the decoder has
    // to start out done. length_ keeps the zero and is still passed on.
    if (d.left_ == 0) d.state_ = State::kDone;
    return d;
  }
  // With neither field, the body runs until the upstream closes.
  return BodyDecoder(State::kUntilClose);
}

// Collects one CRLF-ended line into line_.
error BodyDecoder::Line(std::string_view& in, bool* complete) {
  // A line may be split over several calls: the part before the break stays in line_ and the next
  // call appends to it. Once a line is complete the caller must leave line_ empty before the next
  // one starts. A bare LF ends a line as well.
  size_t nl = in.find('\n');
  line_.append(in.substr(0, nl));
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  // Tested on incomplete lines too, so an upstream that never sends LF cannot make line_ grow
  // without end.
  if (line_.size() > kMaxLine) return errors::New("chunked encoding: line too long");
  *complete = nl != std::string_view::npos;
  if (*complete && !line_.empty() && line_.back() == '\r') line_.pop_back();
  return nullptr;
}

// A state machine that accepts input cut at any byte. For "4\r\nabcd\r\n0\r\n\r\n", kSize reads 4,
// kData copies "abcd", kDataEnd takes the CRLF, kSize reads 0, and the empty line in kTrailer
// leads to kDone.
error BodyDecoder::Feed(std::string_view in, std::string* out) {
  while (!in.empty()) {
    switch (state_) {
      case State::kDone:
        return nullptr;  // what follows the body is not ours
      case State::kUntilClose:
        out->append(in);
        return nullptr;
      case State::kLength:
      case State::kData: {
        // The minimum is taken in 64 bits; it never exceeds in.size(), so the cast back loses
        // nothing.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        out->append(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        // A counted body is finished here, while a chunk still has its CRLF to come.
        if (left_ == 0) state_ = state_ == State::kLength ? State::kDone : State::kDataEnd;
        break;
      }
      case State::kSize: {
        bool complete = false;
        if (error e = Line(in, &complete)) return e;
        if (!complete) return nullptr;
        // A chunk extension is dropped along with blanks before it: "1A ;x=y" leaves "1A", which
        // is 26 bytes.
        std::string_view size = std::string_view(line_).substr(0, line_.find(';'));
        while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
        // Fifteen hex digits stay below 2^60, within stoull's range. Testing each digit first
        // keeps out a sign or "0x", which stoull would accept.
        if (size.empty() || size.size() > 15 ||
            !std::all_of(size.begin(), size.end(),
                         [](unsigned char c) { return std::isxdigit(c); })) {
          return errors::New("chunked encoding: bad chunk size");
        }
        left_ = std::stoull(std::string(size), nullptr, 16);
        line_.clear();
        state_ = left_ == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kDataEnd: {
        bool complete = false;
        if (error e = Line(in, &complete)) return e;
        if (!complete) return nullptr;
        if (!line_.empty()) return errors::New("chunked encoding: chunk not followed by CRLF");
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        bool complete = false;
        if (error e = Line(in, &complete)) return e;
        if (!complete) return nullptr;
        // Trailer fields are read and discarded; the empty line after them ends the body, also
        // when there are none.
        bool last = line_.empty();
        line_.clear();
        if (last) state_ = State::kDone;
        break;
      }
    }
  }
  return nullptr;
}

// The end of the connection is a proper end just for a body without stated framing. In the length
// and chunk states, the trailer included, it means that the body was truncated.
error BodyDecoder::AtEnd() const {
  if (state_ == State::kDone || state_ == State::kUntilClose) return nullptr;
  return errors::New("unexpected EOF");
}

// --- buffers ---

std::vector<uint8_t> ProxyBufferPool::Get() {
  tivane::platform::sync::MutexLock lk(mu_);
  if (free_.empty()) return std::vector<uint8_t>(kSize);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void ProxyBufferPool::Put(std::vector<uint8_t> b) {
  // A vector whose storage was moved away or is too small is not kept. Those kept go back to full
  // size, because Forward reads into the whole vector without resizing it.
  if (b.capacity() < kSize) return;
  b.resize(kSize);
  tivane::platform::sync::MutexLock lk(mu_);
  // Beyond 64 spare buffers the vector is simply freed.
  if (free_.size() < 64) free_.push_back(std::move(b));
}

// --- the proxy ---

ReverseProxy::ReverseProxy(Upstream up, bool rewrite_host, bool x_forwarded)
    : up_(std::move(up)), rewrite_host_(rewrite_host), x_forwarded_(x_forwarded) {}

// The tasks use this object through a raw pointer, so they have to finish before its members go.
ReverseProxy::~ReverseProxy() { Stop(); }

// A fetch cannot be returned from here as one finished answer, so a direct call gets a 502; Answer
// is the way to the upstream.
quic::HttpResponse ReverseProxy::Serve(const quic::HttpRequest&) const { return {502, {}, {}}; }

void ReverseProxy::Answer(const quic::HttpRequest& request, const std::string& client,
                          std::shared_ptr<quic::Http3Responder> responder) const {
  {
    tivane::platform::sync::MutexLock lk(mu_);
    if (stopped_) {
      (void)responder->Respond({502, {}, {}});
      return;
    }
  }
  // The request and client are copied because the caller's references may end before the task
  // runs; the shared responder stays alive with it.
  tasks_.Go([this, request, client, responder] { Forward(request, client, *responder); });
}

void ReverseProxy::Stop() const {
  std::set<std::shared_ptr<net::Conn>> open;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    stopped_ = true;
    // Copied so that the connections are closed without holding mu_, which the ending fetches need
    // to remove themselves. A fetch still dialing is not in the set; it finds stopped_ once
    // connected and closes its own connection.
    open = open_;
  }
  for (const auto& c : open) (void)c->Close();  // wakes a fetch blocked on its upstream
  tasks_.WaitIdle();
}

Result<std::shared_ptr<net::Conn>> ReverseProxy::Connect(const Context& ctx) const {
  std::string text;
  if (!up_.unix_socket.empty()) {
    text = "unix:" + up_.unix_socket;
  } else {
    std::string host = up_.host;
    size_t close = host.rfind(']'), colon = host.rfind(':');
    bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
    // "h" becomes "h:443" for https and "h:80" otherwise. "h:" first loses its bare colon and is
    // then completed the same way.
    if (!has_port || colon + 1 == host.size()) {
      if (has_port) host.pop_back();
      host += up_.scheme == "https" ? ":443" : ":80";
    }
    text = "tcp:" + host;
  }
  auto [dest, perr] = net::ParseDestination(text);
  if (perr) return perr;
  auto conn = EffectiveSystemDialer().Dial(ctx, net::Address(), dest, nullptr);
  if (!conn.ok() || up_.scheme != "https") return conn;
  auto config = std::make_shared<tls::TLSConfig>();
  // The certificate name is the host without port or brackets: "[::1]:8443" is cut to "[::1]" and
  // then to "::1". A host that ends in ']' has no port to cut.
  std::string name = up_.host.substr(
      0, up_.host.rfind(':') == std::string::npos || up_.host.back() == ']' ? std::string::npos
                                                                            : up_.host.rfind(':'));
  if (!name.empty() && name.front() == '[') name = name.substr(1, name.size() - 2);
  config->ServerName = name;
  config->InsecureSkipVerify = up_.insecure;
  // Offers HTTP/1.1 alone, since Forward writes and parses that text format.
  config->NextProtos = {"http/1.1"};
  auto t = tls::Client(*conn, std::move(config));
  // The failure paths from here on close what they hold: the caller gets just an error and has
  // nothing to close.
  if (!t.ok()) {
    (void)(*conn)->Close();
    return t.err();
  }
  if (error e = (*t)->HandshakeContext(ctx)) {
    (void)(*t)->Close();
    return e;
  }
  return std::shared_ptr<net::Conn>(*t);
}

// Relies on Forward's checks of the method, path, authority and fields, because it writes them
// into the head unchanged apart from the case of names.
std::string ReverseProxy::RequestHead(const quic::HttpRequest& r, const std::string& client) const {
  std::string host = rewrite_host_ ? up_.host : r.authority;
  // The host field is a fallback for when neither the rewrite nor the request's authority has
  // given a name.
  for (const auto& h : r.headers) {
    if (h.name == "host" && host.empty()) host = h.value;
  }
  std::string head =
      r.method + " " + UpstreamTarget(up_, r.path) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  std::string forwarded_for;
  for (const auto& h : r.headers) {
    std::string name = Lower(h.name);
    // Host and Content-Length are written by this function from its own values; copying the
    // client's too would send them twice.
    if (HopByHop(name) || name == "host" || name == "content-length") continue;
    // Several fields are merged and the requester's address goes last: "A" and "B" from client C
    // become "A, B, C". With x_forwarded_ off, the client's fields pass through like any others.
    if (x_forwarded_ && name == "x-forwarded-for") {
      forwarded_for += (forwarded_for.empty() ? "" : ", ") + h.value;
      continue;
    }
    if (x_forwarded_ && (name == "x-forwarded-host" || name == "x-forwarded-proto")) continue;
    head += http::CanonicalHeaderKey(name) + ": " + h.value + "\r\n";
  }
  if (x_forwarded_) {
    head += "X-Forwarded-For: " + (forwarded_for.empty() ? client : forwarded_for + ", " + client) +
            "\r\n";
    head += "X-Forwarded-Host: " + r.authority + "\r\n";
    head += "X-Forwarded-Proto: https\r\n";
  }
  // A method that normally carries a body states its length even when that is 0; a GET without a
  // body sends no such field.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  // The connection serves one exchange, and its closing also marks the end of a reply without
  // stated length.
  head += "Connection: close\r\n\r\n";
  return head;
}

void ReverseProxy::Forward(const quic::HttpRequest& r, const std::string& client,
                           quic::Http3Responder& responder) const {
  Context bg = common::context::Background();
  auto fail = [&](error e) {
    errors::LogErrorInner(bg, e, "HTTP reverse proxy error");
    (void)responder.Respond({502, {}, {}});
  };
  // Nothing that could break the upstream's request line or head goes out.
  if (!Token(r.method) || r.path.empty() || r.path.front() != '/' ||
      r.path.find(' ') != std::string::npos || Controls(r.path) || Controls(r.authority)) {
    (void)responder.Respond({400, {}, {}});
    return;
  }
  for (const auto& h : r.headers) {
    if (!Token(h.name) || Controls(h.value)) {
      (void)responder.Respond({400, {}, {}});
      return;
    }
  }
  // The limit covers the TLS handshake as well as the dial. It is cancelled right after, as the
  // later waits have deadlines of their own.
  auto [ctx, cancel] = common::context::WithTimeout(bg, kDialTimeout);
  auto dialed = Connect(ctx);
  cancel();
  if (!dialed.ok()) return fail(dialed.err());
  std::shared_ptr<net::Conn> conn = *dialed;
  {
    // The test and the insert share one lock with Stop: either Stop finds this connection in the
    // set, or this task sees stopped_.
    tivane::platform::sync::MutexLock lk(mu_);
    if (stopped_) {
      (void)conn->Close();
      return fail(errors::New("the server is closing"));
    }
    open_.insert(conn);
  }
  // Closes and unlists the connection on each way out from here. It takes mu_, so no return below
  // may happen with that lock held.
  struct Untrack {
    const ReverseProxy* self;
    std::shared_ptr<net::Conn> conn;
    ~Untrack() {
      (void)conn->Close();
      tivane::platform::sync::MutexLock lk(self->mu_);
      self->open_.erase(conn);
    }
  } untrack{this, conn};

  auto& clk = common::clock::System();
  std::string out = RequestHead(r, client);
  out.append(r.body.begin(), r.body.end());
  (void)conn->SetWriteDeadline(clk.Now() + kIdleTimeout);
  // A write may take part of the text, so the rest is offered again. One deadline covers the whole
  // request, whereas each read sets a new one.
  for (size_t at = 0; at < out.size();) {
    auto w = conn->Write({reinterpret_cast<const uint8_t*>(out.data()) + at, out.size() - at});
    if (w.err) return fail(w.err);
    at += w.n;
  }

  std::vector<uint8_t> buf = buffers_.Get();
  // Declared after buf, which it refers to, and therefore run before buf is destroyed.
  struct GiveBack {
    ProxyBufferPool& pool;
    std::vector<uint8_t>& b;
    ~GiveBack() { pool.Put(std::move(b)); }
  } give_back{buffers_, buf};
  // A read error, or none; *eof when the upstream ended the connection.
  auto read = [&](std::string* into, bool* eof) -> error {
    (void)conn->SetReadDeadline(clk.Now() + kIdleTimeout);
    auto n = conn->Read(buf);
    into->append(reinterpret_cast<const char*>(buf.data()), n.n);
    *eof = n.n == 0 && (!n.err || n.err == korrin::io::ErrEOF());
    // Bytes that arrive together with an error count as success, so they are not lost; a lasting
    // error shows up on the next read.
    if (n.n > 0 || *eof) return nullptr;
    return n.err;
  };

  // The head; interim answers (100 Continue and the like) are skipped.
  std::string pending;
  http::Response head;
  for (;;) {
    size_t used = 0;
    auto parsed = http::ParseResponseHead(pending, &used);
    if (parsed.ok()) {
      // What stays in pending is either the start of the next head or the first bytes of the body,
      // which are given to the decoder below before anything more is read.
      pending.erase(0, used);
      if (parsed->status / 100 == 1 && parsed->status != 101) continue;
      // After a 101 the bytes would belong to some other protocol, which cannot be relayed as a
      // body.
      if (parsed->status == 101) return fail(errors::New("the upstream switched protocols"));
      head = std::move(parsed).value();
      break;
    }
    if (parsed.err() != common::ErrNotEnoughInfo()) return fail(parsed.err());
    bool eof = false;
    if (error e = read(&pending, &eof)) return fail(e);
    if (eof) return fail(errors::New("unexpected EOF"));
  }
  // Done before Begin, so that bad framing can still be answered with a 502.
  auto decoder = BodyDecoder::ForHead(head, r.method == "HEAD");
  if (!decoder.ok()) return fail(decoder.err());

  std::set<std::string> listed;  // named by Connection: one hop only
  if (auto c = head.header.find("Connection"); c != head.header.end()) {
    for (const std::string& v : c->second) {
      size_t from = 0;
      while (from <= v.size()) {
        // For "close, X-Foo" the first comma is at 5 and gives "close"; the next search finds
        // none, stops at the size, 12, and gives "x-foo" after trimming. Then from is 13 and the
        // loop ends.
        size_t comma = std::min(v.find(',', from), v.size());
        std::string item = Lower(v.substr(from, comma - from));
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) listed.insert(item);
        from = comma + 1;
      }
    }
  }
  std::vector<quic::HttpHeader> fields;
  for (const auto& [name, values] : head.header) {
    std::string lower = Lower(name);
    // The upstream's framing ends at this hop. The length is added back once from the decoder when
    // it is known; a chunked body goes out without one.
    if (HopByHop(lower) || listed.count(lower) || lower == "content-length") continue;
    for (const auto& v : values) fields.push_back({lower, v});
  }
  if (decoder->length()) fields.push_back({"content-length", std::to_string(*decoder->length())});
  if (!responder.Begin(head.status, std::move(fields)).ok()) return;

  // From here on a failure can only cut the answer short: the stream is reset.
  auto cut = [&](error e) { errors::LogErrorInner(bg, e, "HTTP reverse proxy error"); };
  std::string body;
  if (error e = decoder->Feed(pending, &body)) return cut(e);
  for (;;) {
    // Decoded bytes are written before done() is tested, otherwise the last piece would be lost.
    // Testing it before the next read avoids waiting for an upstream that keeps the connection
    // open.
    if (!body.empty()) {
      quic::Status s = responder.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()},
                                       quic::Clock::now() + kIdleTimeout);
      if (!s.ok()) return;  // the client went away
      body.clear();
    }
    if (decoder->done()) break;
    std::string got;
    bool eof = false;
    if (error e = read(&got, &eof)) return cut(e);
    if (eof) {
      // A truncated body must not reach End, which would present it to the client as complete.
      if (error e = decoder->AtEnd()) return cut(e);
      break;
    }
    if (error e = decoder->Feed(got, &body)) return cut(e);
  }
  (void)responder.End();
}

}  // namespace korrin::transport::internet::hysteria
