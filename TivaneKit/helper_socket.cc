/*
 * Talks to the helper over a Unix socket, one newline-ended request and one newline-ended reply
 * per connection. HelperRequest builds the request line, HelperSocket::exchange carries it and
 * returns the reply text, and HelperReply maps reply fields to and from an object. Failing to
 * reach an acceptable socket is reported as helperMissing, while trouble after connecting ends as
 * a timeout or an invalid response. RequestOrder queues coroutines and hands the turn from one to
 * the next.
 */
#include "TivaneKit/helper_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "TivaneKit/error.h"
#include "TivaneKit/unique_fd.h"

namespace tivane::kit {

// Unset fields are left out instead of being sent as null, and an empty allow list is left out
// too. The newline marks the end of the request.
std::string HelperRequest::line() const {
  Json j = Json::object();
  j["cmd"] = cmd;
  if (params) j["params"] = *params;
  if (expiresAt) j["expiresAt"] = *expiresAt;
  if (ownerPid) j["ownerPid"] = *ownerPid;
  if (allow && !allow->empty()) j["allow"] = *allow;
  return j.dump() + "\n";
}

HelperReply HelperReply::decode(const ObjectReader& in) {
  HelperReply r;
  r.health = in.optional<std::string>("health");
  r.healthAt = in.optional<int64_t>("healthAt");
  r.networkScope = in.optional<std::string>("networkScope");
  r.version = in.optional<int64_t>("version");
  // The one field a reply must carry; the others are optional.
  r.ok = in.required<bool>("ok");
  r.error = in.optional<std::string>("error");
  r.state = in.optional<std::string>("state");
  r.interface = in.optional<std::string>("interface");
  r.expiresAt = in.optional<int64_t>("expiresAt");
  r.dnsProtected = in.optional<bool>("dnsProtected");
  r.blocked = in.optional<std::vector<BlockedDay>>("blocked");
  return r;
}

void HelperReply::encode(ObjectWriter& out) const {
  out.put("health", health);
  out.put("healthAt", healthAt);
  out.put("networkScope", networkScope);
  out.put("version", version);
  out.put("ok", ok);
  out.put("error", error);
  out.put("state", state);
  out.put("interface", interface);
  out.put("expiresAt", expiresAt);
  out.put("dnsProtected", dnsProtected);
  out.put("blocked", blocked);
}

namespace {


// Splits at the whole second: 2.5 gives 2 s and 500000 µs. A zero timeval would mean waiting
// without limit for the socket options it is used with.
timeval toTimeval(double seconds) {
  timeval tv{};
  double whole = std::trunc(seconds);
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1000000.0);
  return tv;
}

}  // namespace

// The timeout applies to each blocking socket call, not to the exchange as a whole.
std::string HelperSocket::exchange(const std::string& request, const std::string& path, bool rootOnly,
                                   double timeout) {
  struct stat st {};
  // lstat does not follow links, so a link to a socket is refused as well.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (rootOnly && st.st_uid != 0)) {
    throw TivaneError::local(LocalFailure::helperMissing);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw TivaneError::local(LocalFailure::helperMissing);

  // Linux has no SO_NOSIGPIPE: the write below passes MSG_NOSIGNAL instead.
  timeval tv = toTimeval(timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Must come before the memcpy, because sun_path is a fixed-size array.
  if (path.size() > kMaxPathBytes) throw TivaneError::local(LocalFailure::helperMissing);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw TivaneError::local(LocalFailure::helperMissing);
  }
  if (rootOnly) {
    // The file's owner may have changed between the check and the connect;
    // the process that accepted is what counts.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
      throw TivaneError::local(LocalFailure::helperMissing);
    }
  }

  ssize_t wrote = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // The request goes out in a single send, so a partial write is reported as a failure and not
  // continued.
  if (wrote < 0 || static_cast<size_t>(wrote) != request.size()) throw TivaneError::timeout();

  std::string reply;
  char buf[kReadChunk];
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before sending a newline; an incomplete line is not returned.
    if (n <= 0) throw TivaneError::timeout();
    // Tested before the append, so the buffer stays within the limit even if a newline never
    // arrives.
    if (reply.size() + static_cast<size_t>(n) > kMaxReplyBytes) throw TivaneError::invalidResponse();
    reply.append(buf, static_cast<size_t>(n));
  }
  // Drops the newline and whatever followed it in the same chunk.
  reply.resize(reply.find('\n'));
  return reply;
}

// Throws busy before storing the handle, so a refused coroutine is not resumed by pass() later.
void RequestOrder::enqueue(std::coroutine_handle<> h, tivane::platform::async::Executor* executor) {
  if (waiting_.size() >= kMaxWaiting) throw TivaneError::local(LocalFailure::busy);
  waiting_.emplace_back(h, executor);
}

// Waiters are served first come, first served, each on the executor it queued with; busy_ is
// cleared only when nobody waits.
void RequestOrder::pass() {
  if (waiting_.empty()) {
    busy_ = false;
    return;
  }
  auto next = waiting_.front();
  waiting_.pop_front();
  std::coroutine_handle<> h = next.first;
  // The turn passes straight on; busy_ stays set. Resumed from the loop so
  // that the giver's frame finishes first.
  next.second->post([h] { h.resume(); });
}

}  // namespace tivane::kit
