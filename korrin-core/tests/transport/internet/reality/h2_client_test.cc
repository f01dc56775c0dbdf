// The spider's HTTP/2 client against libnghttp2's server side: what a site
// sees of the connection preface and the requests for each browser the
// hello can imitate, and several requests outstanding on one connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/browser_header.h"
#include "testutil/socket_conn.h"
#include "transport/internet/reality/h2_client.h"

namespace korrin::transport::internet::reality {
namespace {

using namespace std::chrono_literals;

// An nghttp2 server on one end of a socket pair. It answers nothing until
// `hold` requests are open, then answers them last first, each with its path
// as the body.
class Site {
 public:
  // The callbacks object can go once the session exists, because nghttp2 keeps its own copy. The
  // thread starts last: from then on it alone drives the session, which nghttp2 does not lock.
  explicit Site(int fd, size_t hold) : fd_(fd), hold_(hold) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, OnSend);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // This only queues the server's SETTINGS; the first send in Serve puts them on the wire.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    thread_ = std::jthread([this] { Serve(); });
  }
  // The order matters. Shutting the socket down wakes a read blocked in Serve, and assigning an
  // empty jthread joins the thread. Only then may the session it used be freed and the descriptor
  // closed, whose number could otherwise be reused under a running read.
  ~Site() {
    shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    nghttp2_session_del(session_);
    close(fd_);
  }

  std::vector<std::pair<int32_t, uint32_t>> settings;  // the client's first SETTINGS
  // Negative means none seen yet; a real increment is at least 1.
  int32_t window_update = -1;                          // its first connection window update
  struct Request {
    // The map beside it loses the order and keeps one value per name, so order and repeats can
    // only be checked here.
    std::vector<std::string> names;  // in the order sent
    std::map<std::string, std::string> values;
    int32_t weight = 0;
    bool exclusive = false;
    size_t open_before = 0;  // requests already open when this one came
  };
  // Keyed by stream id. A client's ids grow with each new stream, so the last entry is the later
  // request.
  std::map<int32_t, Request> requests;

 private:
  // A short write is fine: nghttp2 calls again with the rest. A failed one makes
  // nghttp2_session_send return an error, which ends Serve.
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t n, int, void* self) {
    ssize_t w = write(static_cast<Site*>(self)->fd_, data, n);
    return w < 0 ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE} : w;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self) {
    // Header callbacks come before the frame callback of the same HEADERS, so the entry is created
    // here and completed in OnFrame.
    auto& r = static_cast<Site*>(self)->requests[f->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), nlen);
    r.names.push_back(n);
    r.values[n] = std::string(reinterpret_cast<const char*>(value), vlen);
    return 0;
  }
  // Eats the string from the front as it is sent and flags the end once nothing is left. The body
  // "/a" goes out in one call that returns 2 with EOF set.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* body = static_cast<std::string*>(src->ptr);
    size_t n = std::min(len, body->size());
    std::copy(body->begin(), body->begin() + static_cast<std::ptrdiff_t>(n), buf);
    body->erase(0, n);
    if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Runs inside nghttp2_session_mem_recv. Responses submitted here are only queued and leave with
  // the next send in Serve.
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* self) {
    auto* site = static_cast<Site*>(self);
    // The client's ACK of our own SETTINGS is a SETTINGS frame too, but carries no entries and
    // must not count as its first.
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK) &&
        site->settings.empty()) {
      for (size_t i = 0; i < f->settings.niv; ++i)
        site->settings.emplace_back(f->settings.iv[i].settings_id, f->settings.iv[i].value);
    }
    // Stream 0 stands for the whole connection; updates for single streams are ignored.
    if (f->hd.type == NGHTTP2_WINDOW_UPDATE && f->hd.stream_id == 0 && site->window_update < 0) {
      site->window_update = f->window_update.window_size_increment;
    }
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto& r = site->requests[f->hd.stream_id];
      r.weight = f->headers.pri_spec.weight;
      r.exclusive = f->headers.pri_spec.exclusive;
      // Taken before this stream is added, so it counts the others: 0 for the first request, 1 for
      // the second if the first is still unanswered.
      r.open_before = site->open_.size();
      site->open_.push_back(f->hd.stream_id);
      if (site->open_.size() >= site->hold_) {
        // With streams 1 and 3 open, 3 is answered before 1, so a client that matched responses by
        // arrival would mix up the bodies.
        for (auto it = site->open_.rbegin(); it != site->open_.rend(); ++it) {
          // nghttp2 reads the body later through this address, which holds because map entries do
          // not move when others are added.
          auto& body = site->bodies_[*it];
          body = site->requests[*it].values[":path"];
          // 7 and 3 are the lengths of the name and the value. nghttp2 copies both, so the array
          // may be local.
          nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
          nghttp2_data_provider dp;
          dp.source.ptr = &body;
          dp.read_callback = ReadBody;
          nghttp2_submit_response(s, *it, nv, 1, &dp);
        }
        site->open_.clear();
      }
    }
    return 0;
  }
  void Serve() {
    uint8_t buf[16384];
    for (;;) {
      // Sending comes before the blocking read; the other way round, queued SETTINGS or responses
      // would wait for the client's next bytes.
      if (nghttp2_session_send(session_) != 0) return;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0 || nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return;
    }
  }

  int fd_;
  size_t hold_;
  nghttp2_session* session_ = nullptr;
  std::vector<int32_t> open_;
  std::map<int32_t, std::string> bodies_;
  std::jthread thread_;
};

common::utils::HttpHeader NavHeader() {
  common::utils::HttpHeader h;
  common::utils::TryDefaultHeadersWith(h, "nav");
  // The test looks for "cookie" and "referer": HTTP/2 field names are lower case on the wire, so
  // the client has to convert these.
  h["Cookie"] = {"padding="};
  h["Referer"] = {"https://www.example.com/"};
  return h;
}

// The names of `order` as they came, leaving out the others.
std::vector<std::string> Seen(const std::vector<std::string>& names,
                              const std::vector<std::string>& order) {
  // Keeps repeats and the order of arrival: names a, x, b with order b, a give a, b. Comparing the
  // result with `order` therefore passes only if each name came exactly once and in that order.
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (std::find(order.begin(), order.end(), n) != order.end()) out.push_back(n);
  }
  return out;
}

TEST(SpiderHttp2, LooksLikeTheBrowserOfTheHelloAndMultiplexes) {
  using Settings = std::vector<std::pair<int32_t, uint32_t>>;
  const std::vector<std::string> kPseudo = {":method", ":authority", ":scheme", ":path"};
  const std::vector<std::string> kSome = {"sec-ch-ua",       "user-agent",     "accept",
                                          "sec-fetch-site",  "sec-fetch-dest", "referer",
                                          "accept-language", "cookie",         "priority"};
  // What a browser family sends; the fingerprints of one family share it.
  struct Browser {
    // Pairs of id and value, compared as a list, so the order in the frame counts as well.
    Settings settings;
    // An increment on top of HTTP/2's initial 65535 bytes: for Chrome 15663105 + 65535 = 15728640,
    // a window of 15 MiB.
    int32_t window_update;
    std::vector<std::string> pseudo;
    int32_t weight;  // NGHTTP2_DEFAULT_WEIGHT when the HEADERS carry none
    bool exclusive;
    // Seen skips names not listed here, so a header left out of a family's list is not checked for
    // it.
    std::vector<std::string> some;  // the order of some of the headers
  };
  const Browser chrome = {{{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}},
                          15663105,
                          {":method", ":authority", ":scheme", ":path"},
                          256,
                          true,
                          kSome};
  const Browser firefox = {{{1, 65536}, {2, 0}, {4, 131072}, {5, 16384}},
                           12517377,
                           {":method", ":path", ":authority", ":scheme"},
                           42,
                           false,
                           {"user-agent", "accept", "accept-language", "referer", "cookie",
                            "sec-fetch-dest", "sec-fetch-site", "priority"}};
  const Browser safari = {{{2, 0}, {3, 100}, {4, 2097152}, {9, 1}},
                          10420225,
                          {":method", ":scheme", ":authority", ":path"},
                          NGHTTP2_DEFAULT_WEIGHT,
                          false,
                          {"accept", "sec-fetch-site", "cookie", "sec-fetch-dest",
                           "accept-language", "user-agent", "referer"}};
  const Browser okhttp = {
      {{4, 16777216}},        16711681, {":method", ":path", ":authority", ":scheme"},
      NGHTTP2_DEFAULT_WEIGHT, false,    kSome};
  struct Case {
    const char* client;
    const Browser& want;
  } cases[] = {{"Chrome", chrome}, {"Edge", chrome}, {"Firefox", firefox},
               {"Safari", safari}, {"iOS", safari},  {"Android", okhttp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int client_fd = dup(fds[0]);
    close(fds[0]);
    // Only the client's end is non-blocking. The site's end has to stay blocking, since Serve
    // takes a read that returns -1 as the end of the connection.
    ASSERT_EQ(fcntl(client_fd, F_SETFL, fcntl(client_fd, F_GETFL) | O_NONBLOCK), 0);
    testutil::SocketConn conn(client_fd, common::net::SocketAddr::Kind::Unix);
    std::vector<Result<std::string>> got;
    {
      // Nothing is answered before both requests are open.
      Site site(fds[1], 2);
      H2Client h2(conn, "www.example.com", 10s, H2ProfileFor(c.client));
      ASSERT_EQ(h2.Start(), nullptr);
      std::mutex mu;
      {
        // Leaving this scope joins both threads, so `got` is complete and can be read below
        // without the lock.
        std::vector<std::jthread> crawlers;
        for (const char* path : {"/a", "/b"}) {
          crawlers.emplace_back([&, path] {
            auto body = h2.Get(path, NavHeader());
            // Locked only after Get has returned. Holding it across the call would keep the second
            // request from starting, and the site answers none until two are open.
            std::lock_guard lk(mu);
            got.push_back(std::move(body));
          });
        }
      }
      ASSERT_EQ(got.size(), 2u);
      for (auto& g : got) ASSERT_TRUE(g.ok()) << g.err()->Error();
      // A set, because either thread may finish first.
      std::set<std::string> bodies = {*got[0], *got[1]};
      EXPECT_EQ(bodies, (std::set<std::string>{"/a", "/b"}));
      EXPECT_EQ(site.settings, c.want.settings);
      EXPECT_EQ(site.window_update, c.want.window_update);
      ASSERT_EQ(site.requests.size(), 2u);
      for (const auto& [id, r] : site.requests) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Seen(r.names, kPseudo), c.want.pseudo);
        EXPECT_EQ(r.values.at(":authority"), "www.example.com");
        EXPECT_EQ(r.weight, c.want.weight);
        EXPECT_EQ(r.exclusive, c.want.exclusive);
        EXPECT_EQ(Seen(r.names, c.want.some), c.want.some);
      }
      // The highest stream id is the later request; 1 shows that it was sent while the first was
      // still open.
      EXPECT_EQ(site.requests.rbegin()->second.open_before, 1u)
          << "the second request waited for the first";
      // The site goes away; the client's reader ends with it.
      shutdown(fds[1], SHUT_RDWR);
      // The shutdown above leaves the descriptor open; Site's destructor closes it after this.
      h2.Drain();
    }
  }
}

}  // namespace
}  // namespace korrin::transport::internet::reality
