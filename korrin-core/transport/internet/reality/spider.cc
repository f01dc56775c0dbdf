/*
 * Browses a real site in the background over a connection that a dial could not use. StartSpider
 * hands the connection to a static SpiderTasks, whose thread for it runs RunSpider: one first
 * request, then several crawlers sharing the same HTTP/2 client, then a drain and the close. The
 * crawlers of all connections share one locked table of paths by server name; links found in a
 * body go into it, and the next request is picked from it at random. The connection's config must
 * stay set for the whole run, as the crawl settings are read from it.
 */
#include "transport/internet/reality/spider.h"

#include <re2/re2.h>

#include <cstdio>
#include <list>
#include <thread>

#include "common/crypto/crypto.h"
#include "common/utils/browser_header.h"
#include "platform/sync/sync.h"
#include "transport/internet/reality/h2_client.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/tls/fingerprint.h"

namespace korrin::transport::internet::reality {
namespace spider_internal {

PathTable& Paths() {
  static PathTable t;
  return t;
}

// The caller holds mu_. The index must stay below the size: with one path the call is
// RandBetween(0, 1) and has to give 0.
std::string PathTable::PickLocked(const std::vector<std::string>& paths) {
  if (paths.empty()) return "/";
  return paths[static_cast<size_t>(common::crypto::RandBetween(0, static_cast<int64_t>(paths.size())))];
}

// The seed counts only for a new name; a later visit with another seed picks from the set already
// there.
std::string PathTable::PickOrCreate(const std::string& name, const std::string& seed) {
  tivane::platform::sync::MutexLock lock(mu_);
  for (auto& [n, paths] : names_) {
    if (n == name) return PickLocked(paths);
  }
  // Dropping one before the push keeps the table at 64 names. Lookups do not reorder entries, so
  // the one dropped is the earliest added, not the least used.
  if (names_.size() >= kMaxSpiderNames) names_.erase(names_.begin());
  names_.push_back({name, {seed}});
  return PickLocked(names_.back().second);
}

std::string PathTable::Pick(const std::string& name) {
  tivane::platform::sync::MutexLock lock(mu_);
  for (auto& [n, paths] : names_) {
    if (n == name) return PickLocked(paths);
  }
  return "/";
}

std::string PathTable::AddLinksAndPick(const std::string& name, const std::string& prefix, const std::string& body) {
  // Scanned before the lock is taken, so that a big page does not hold up the other crawlers.
  std::vector<std::string> found = ExtractPaths(prefix, body);
  tivane::platform::sync::MutexLock lock(mu_);
  for (auto& [n, paths] : names_) {
    if (n != name) continue;
    for (std::string& p : found) {
      // With 250 paths held and 10 new ones found, the first 6 go in and the rest are dropped.
      if (paths.size() >= kMaxSpiderPaths) break;
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
    }
    return PickLocked(paths);
  }
  // The name can have been pushed out by newer ones during the crawl; its links are then lost and
  // the crawl goes on at the root.
  return "/";
}

size_t PathTable::Size(const std::string& name) {
  tivane::platform::sync::MutexLock lock(mu_);
  for (auto& [n, paths] : names_) {
    if (n == name) return paths.size();
  }
  return 0;
}

size_t PathTable::Names() {
  tivane::platform::sync::MutexLock lock(mu_);
  return names_.size();
}

std::vector<std::string> ExtractPaths(const std::string& prefix, const std::string& body) {
  static const RE2 kLink("href=\"([/h].*?)\"");
  std::vector<std::string> out;
  re2::StringPiece input(body);
  std::string link;
  while (RE2::FindAndConsume(&input, kLink, &link)) {
    if (link.rfind(prefix, 0) == 0) link = link.substr(prefix.size());
    // The dot test drops files such as /style.css, and also absolute links to other hosts, whose
    // names still hold a dot because no prefix was cut off.
    if (link.find('.') == std::string::npos) out.push_back(link);
  }
  return out;
}

}  // namespace spider_internal

namespace {

using spider_internal::Paths;

constexpr size_t kMaxExtraCrawlers = 8;
constexpr int64_t kMaxRequestsPerCrawler = 32;
constexpr size_t kMaxSpiders = 16;

// Picks from the pair of settings at i and i + 1. With fewer than ten settings every pair counts
// as 0, which means no padding, no extra crawlers and no pause.
int64_t Bound(const Config& c, int i) {
  if (c.spider_y_size() < 10) return 0;
  return common::crypto::RandBetween(c.spider_y(i), c.spider_y(i + 1));
}

void Crawl(H2Client& h2, UConn& conn, const std::string& prefix, const std::string& first_url, bool extra) {
  const Config& c = *conn.config;
  common::utils::HttpHeader header;
  common::utils::TryDefaultHeadersWith(header, "nav");
  // Each url starts with prefix, so the substr below yields the path to request.
  std::string url = extra ? prefix + Paths().Pick(conn.ServerName) : first_url;
  int64_t requests = extra ? std::min(Bound(c, 4), kMaxRequestsPerCrawler) : 1;
  if (extra) header["Referer"] = {first_url};
  std::string cookie;
  for (int64_t i = 0; i < requests; ++i) {
    // The cookie grows with each request: paddings of 3 and then 2 give "padding=000; padding=00"
    // on the second one.
    cookie += (cookie.empty() ? "" : "; ") + std::string("padding=") + std::string(static_cast<size_t>(std::max<int64_t>(0, Bound(c, 0))), '0');
    header["Cookie"] = {cookie};
    if (c.show() && !extra) std::printf("REALITY localAddr: %s\treq.UserAgent(): %s\n", conn.LocalAddr().String().c_str(), header["User-Agent"][0].c_str());
    auto body = h2.Get(url.substr(prefix.size()), header);
    if (!body.ok()) return;
    header["Referer"] = {url};
    url = prefix + Paths().AddLinksAndPick(conn.ServerName, prefix, *body);
    if (c.show()) {
      std::printf("REALITY localAddr: %s\treq.Referer(): %s\n", conn.LocalAddr().String().c_str(), header["Referer"][0].c_str());
      std::printf("REALITY localAddr: %s\tlen(body): %zu\n", conn.LocalAddr().String().c_str(), body->size());
      std::printf("REALITY localAddr: %s\tlen(paths): %zu\n", conn.LocalAddr().String().c_str(), Paths().Size(conn.ServerName));
    }
    if (extra)
      tivane::platform::sync::SleepFor(
          std::chrono::milliseconds(std::max<int64_t>(0, Bound(c, 6))));
  }
}

void RunSpider(std::shared_ptr<UConn> conn) {
  const std::string prefix = "https://" + conn->ServerName;
  const std::string first_url =
      prefix + Paths().PickOrCreate(conn->ServerName, conn->config->spider_x());
  // The HTTP/2 of the browser whose hello went out.
  const tls::Fingerprint* fp = tls::GetFingerprint(conn->config->fingerprint());
  H2Client h2(*conn, conn->ServerName, kSpiderIdleTimeout, H2ProfileFor(fp ? fp->client : ""));
  // The HTTP/2 client's one connection request, answered with this connection.
  if (conn->config->show())
    std::printf("REALITY localAddr: %s\tDialTLSContext\n", conn->LocalAddr().String().c_str());
  // Start returns an error, so a null result means success. Without h2 the visit is skipped and
  // the connection just closed.
  if (conn->tls().state().alpn == "h2" && !h2.Start()) {
    Crawl(h2, *conn, prefix, first_url, false);
    size_t extras = std::min<size_t>(
        static_cast<size_t>(std::max<int64_t>(0, Bound(*conn->config, 2))), kMaxExtraCrawlers);
    {
      // The threads use h2, conn and the URLs by reference; leaving this block joins them before
      // the drain and before those locals go.
      std::vector<std::jthread> crawlers;
      for (size_t i = 0; i < extras; ++i) crawlers.emplace_back([&] { Crawl(h2, *conn, prefix, first_url, true); });
    }
    // Stay like a browser tab until the site ends the connection or it idles out.
    h2.Drain();
  }
  (void)conn->Close();
}

// Owns the spider tasks so that none outlives the process's statics.
class SpiderTasks {
 public:
  // Joining under the lock cannot deadlock, since RunSpider does not take mu_. Unfinished
  // connections are shut down first so that the join need not wait for a visit to run its course.
  ~SpiderTasks() {
    tivane::platform::sync::MutexLock lock(mu_);
    for (auto& t : tasks_) {
      if (!t.done->load()) t.conn->tls().Shutdown();
    }
    tasks_.clear();  // joins
  }
  void Start(std::shared_ptr<UConn> conn) {
    tivane::platform::sync::MutexLock lock(mu_);
    // Erasing a task joins its thread, which is quick here because setting done is the thread's
    // last step.
    tasks_.remove_if([](Task& t) { return t.done->load(); });
    if (tasks_.size() >= kMaxSpiders) {
      (void)conn->Close();  // too many visits at once: just hang up
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({conn, done, std::jthread([conn, done] {
                        RunSpider(conn);
                        done->store(true);
                      })});
  }

 private:
  struct Task {
    std::shared_ptr<UConn> conn;
    std::shared_ptr<std::atomic<bool>> done;
    // Declared last and so destroyed first: the thread is joined before the task lets go of the
    // other two.
    std::jthread thread;
  };
  tivane::platform::sync::Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);  // at most kMaxSpiders
};

}  // namespace

void StartSpider(std::shared_ptr<UConn> conn) {
  static SpiderTasks tasks;
  tasks.Start(std::move(conn));
}

}  // namespace korrin::transport::internet::reality
