/*
 * Keeps a table of UDP flows, each a Conn with its own queue and handler task. Datagrams enter
 * through HandleRefusablePacket, which finds or creates the Conn and pushes onto its queue; the
 * handler pops them through the reads, and its writes go out through the send callbacks. mu_
 * guards the flow table and tasks_mu_ the tasks; where both are held, mu_ is taken first. A task
 * that ends closes its flow, then leaves its id in finished_ for a later StartTask to join. A flow
 * taken out of the table gets its queue closed, which is how a waiting reader learns of the end.
 */
#include "proxy/tun/udp_fullcone.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "common/errors/errors.h"
#include "common/net/socket_addr.h"
#include "common/task/fault.h"

namespace korrin::proxy::tun {

namespace net = common::net;
namespace buf = common::buf;

net::Destination UDPDestination(const AddrPort& ap) {
  return {ap.ip.ToAddress(), net::Port(ap.port), net::UDP};
}

bool DestinationIP(const net::Destination& d, AddrPort* out) {
  if (d.Address.IsNone() || !d.Address.Family().IsIP()) return false;
  if (!IP::From(d.Address.IPView(), true, &out->ip)) return false;
  out->port = d.Port.Value();
  return true;
}

bool PacketQueue::push(buf::BufferPtr& b) {
  {
    tivane::platform::sync::MutexLock lk(mu_);
    if (closed_ || items_.size() >= limit_) return false;
    items_.push_back(std::move(b));
  }
  ready_.notify_one();
  return true;
}

buf::BufferPtr PacketQueue::pop() {
  tivane::platform::sync::MutexLock lk(mu_);
  while (items_.empty() && !closed_) ready_.wait(lk);
  if (items_.empty()) return nullptr;
  buf::BufferPtr b = std::move(items_.front());
  items_.pop_front();
  return b;
}

void PacketQueue::close() {
  {
    tivane::platform::sync::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ready_.notify_all();
}

// Unlike close, this empties the queue even if it is already closed. The buffers are swapped out
// and freed after the lock is released, so push and pop do not wait for that.
void PacketQueue::drop() {
  std::deque<buf::BufferPtr> gone;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    closed_ = true;
    gone.swap(items_);
  }
  ready_.notify_all();
}

// Shared by the table and the handler task, so a flow removed from the table lives on while its
// handler still runs. Reads wait on queue_; writes go straight to the table's senders.
class UDPConnectionHandler::Conn final : public FlowConn {
 public:
  Conn(UDPConnectionHandler* table, Key key, std::span<const std::uint8_t> quote, std::int64_t now)
      : table_(table),
        key_(key),
        src_(std::make_shared<const net::Destination>(UDPDestination(key.src))),
        dst_(std::make_shared<const net::Destination>(UDPDestination(key.dst))),
        quote_(quote.begin(), quote.end()),
        last_(now) {}

  buf::ReadResult ReadMultiBuffer() override {
    buf::BufferPtr b = queue_.pop();
    if (!b) return {buf::MultiBuffer(), io::ErrEOF()};
    return {buf::MultiBuffer(std::move(b)), nullptr};
  }

  io::IOResult Read(std::span<std::uint8_t> p) override {
    buf::BufferPtr b = queue_.pop();
    if (!b) return {0, io::ErrEOF()};
    auto bytes = b->Bytes();
    if (bytes.size() > p.size()) return {0, ShortBuffer()};
    std::memcpy(p.data(), bytes.data(), bytes.size());
    return {bytes.size(), nullptr};
  }

  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (std::size_t i = 0; i < mb.size();) {
      if (!mb[i]) {
        ++i;
        continue;
      }
      const net::Destination* from = From(*mb[i]);
      // Datagrams from one sender, all of the first's size but a shorter
      // last one, can leave as one train.
      std::size_t j = i + 1;
      const std::int32_t size = mb[i]->Len();
      // With lengths 1200, 1200, 1200, 500, 1200 from one sender, j stops at 4: mb[3] is shorter
      // than size, so nothing may follow it. The first four leave as a train and the fifth alone
      // through send_. An empty datagram goes alone.
      while (table_->train_ && size > 0 && j < mb.size() && j - i < kMaxTrain && mb[j] &&
             mb[j - 1]->Len() == size && mb[j]->Len() > 0 && mb[j]->Len() <= size &&
             *From(*mb[j]) == *from)
        ++j;
      error e;
      if (j - i > 1) {
        std::span<const std::uint8_t> runs[kMaxTrain];
        for (std::size_t k = i; k < j; ++k) runs[k - i] = mb[k]->Bytes();
        e = table_->train_(std::span(runs, j - i), *from, *src_);
      } else {
        e = table_->send_(mb[i]->Bytes(), *from, *src_);
      }
      if (e) return e;  // mb releases the rest
      Touch();
      // Released only after the send, because runs and from can point into what these buffers
      // hold.
      for (; i < j; ++i) mb[i].reset();
    }
    return nullptr;
  }

  // Where a datagram the flow writes comes from: the sender it names, else
  // the destination the application addressed.
  const net::Destination* From(const buf::Buffer& b) const {
    if (b.UDP && b.UDP->Address) {
      if (!b.UDP->Address.Family().IsDomain()) return b.UDP.get();
      common::errors::LogError(common::context::Background(), "impossible domain packet ",
                               b.UDP->NetAddr(), " reply via original target ", dst_->NetAddr());
    }
    return dst_.get();
  }

  io::IOResult Write(std::span<const std::uint8_t> p) override {
    if (error e = table_->send_(p, *dst_, *src_)) return {0, e};
    Touch();
    return {p.size(), nullptr};
  }

  error Close() override {
    table_->connectionFinished(this);
    return nullptr;
  }

  net::SocketAddr LocalAddr() const override {
    return net::IPSocketAddr(net::SocketAddr::Kind::UDP, key_.dst.ip.bytes(), key_.dst.port);
  }
  net::SocketAddr RemoteAddr() const override {
    return net::IPSocketAddr(net::SocketAddr::Kind::UDP, key_.src.ip.bytes(), key_.src.port);
  }
  // Deadlines are ignored: a blocked read ends only with a datagram or the closing of the queue.
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

  bool CanRejectUDP() const override { return true; }
  // Refuses at most once, though the handler and the task's failure path may both ask. A flow
  // opened through HandlePacket has no quote, so nothing is sent for it.
  void RejectUDP() override {
    std::call_once(reject_once_, [&] {
      if (!quote_.empty() && table_->refuse_) (void)table_->refuse_(quote_, *src_, *dst_);
    });
  }

  // Tags the datagram with the address it was sent to and queues it.
  bool Push(buf::BufferPtr& b, std::int64_t now) {
    b->UDP = dst_;
    if (!queue_.push(b)) return false;
    // A datagram the queue turns away does not count as activity, so a flow nobody reads can still
    // age towards eviction.
    last_.store(now, std::memory_order_relaxed);
    return true;
  }
  void Touch() { last_.store(table_->Now(), std::memory_order_relaxed); }
  std::int64_t last() const { return last_.load(std::memory_order_relaxed); }
  const Key& key() const { return key_; }
  PacketQueue& queue() { return queue_; }
  const net::Destination& dst() const { return *dst_; }

 private:
  static const error& ShortBuffer() {
    static const error e = MakeError("short buffer");
    return e;
  }

  UDPConnectionHandler* table_;
  const Key key_;
  const std::shared_ptr<const net::Destination> src_, dst_;
  PacketQueue queue_;
  const std::vector<std::uint8_t> quote_;
  std::once_flag reject_once_;
  std::atomic<std::int64_t> last_;
};

std::size_t UDPConnectionHandler::KeyHash::operator()(const Key& k) const {
  return HashEnds(k.src, k.dst);
}

// The limit is raised to at least 1. EvictIdleLocked relies on it: its n - 1 needs a table that is
// not empty.
UDPConnectionHandler::UDPConnectionHandler(ConnectionHandler* handle, SendFn send,
                                           RefuseFn refuse, common::clock::Clock& clk,
                                           std::size_t max_flows)
    : handle_(handle),
      send_(std::move(send)),
      refuse_(std::move(refuse)),
      clock_(clk),
      max_flows_(std::max<std::size_t>(max_flows, 1)) {}

// closeAll comes first: it stops new tasks from being added and wakes handlers blocked in a read.
// The tasks are moved out before joining because each one locks tasks_mu_ as it ends; joining with
// that lock held would deadlock.
UDPConnectionHandler::~UDPConnectionHandler() {
  closeAll();
  std::unordered_map<std::uint64_t, common::task::Owned> tasks;
  {
    tivane::platform::sync::MutexLock lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& [id, t] : tasks) t.join();
}

void UDPConnectionHandler::HandleRefusablePacket(const AddrPort& src, const AddrPort& dst,
                                                 buf::BufferPtr b,
                                                 std::span<const std::uint8_t> quote) {
  const Key key{src, dst};
  const std::int64_t now = Now();
  {
    // Known flows need only the shared lock, held through Push so that no eviction falls between
    // lookup and push.
    tivane::platform::sync::ReaderLock lk(mu_);
    auto it = conns_.find(key);
    if (it != conns_.end()) {
      if (!it->second->Push(b, now)) Dropped(*b, dst, *it->second, " > queue full");
      return;
    }
  }
  tivane::platform::sync::WriterLock lk(mu_);
  if (closed_) return;
  // Looked up again: another thread may have added the flow between the two locks.
  auto it = conns_.find(key);
  if (it == conns_.end()) {
    if (conns_.size() >= max_flows_) EvictIdleLocked();
    auto c = std::make_shared<Conn>(this, key, quote, now);
    it = conns_.emplace(key, c).first;
    // The task may run at once and wait in a read for the Push below. Its Close needs mu_, so the
    // map entry stays valid until that Push is done.
    if (!StartTask(c)) {
      // Out of tasks: the application hears the flow refused, and the
      // flows that run go on.
      conns_.erase(it);
      lk.unlock();
      common::errors::LogWarning(common::context::Background(),
                                 "[tun] cannot start a task for the flow to ", c->dst().NetAddr(),
                                 ", refused");
      c->RejectUDP();
      c->queue().close();
      return;
    }
  }
  if (!it->second->Push(b, now)) Dropped(*b, dst, *it->second, " > queue full 2");
}

void UDPConnectionHandler::Dropped(const buf::Buffer& b, const AddrPort& dst, const Conn& c,
                                   const char* why) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  common::errors::LogDebug(common::context::Background(), "drop udp with size ", b.Len(), " to ",
                           UDPDestination(dst).NetAddr(), " original ", c.dst().NetAddr(), why);
}

// Evicts an eighth of the limit, at least one: a limit of 4096 gives 512, a limit of 5 gives 1.
// nth_element only moves the n oldest to the front, which is cheaper than a full sort. The times
// are copied first because a writing flow can change last_ without mu_.
void UDPConnectionHandler::EvictIdleLocked() {
  std::vector<std::pair<std::int64_t, Conn*>> by_age;
  by_age.reserve(conns_.size());
  for (auto& [k, c] : conns_) by_age.emplace_back(c->last(), c.get());
  const std::size_t n = std::min(by_age.size(), std::max<std::size_t>(1, max_flows_ / 8));
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(n - 1),
                   by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) {
    Conn* c = by_age[i].second;
    c->queue().drop();
    conns_.erase(c->key());
  }
  evicted_.fetch_add(n, std::memory_order_relaxed);
}

// tasks_mu_ is held while the entry is made, so a task that ends at once cannot put its id in
// finished_ before tasks_ has it.
bool UDPConnectionHandler::StartTask(std::shared_ptr<Conn> c) {
  tivane::platform::sync::MutexLock lk(tasks_mu_);
  ReapLocked();
  const std::uint64_t id = next_task_++;
  try {
    tasks_.emplace(id, common::task::Owned([this, id, c = std::move(c)]() mutable {
                     net::Destination dst = c->dst();
                     try {
                       if (handle_) handle_->HandleConnection(c, dst);
                     } catch (const std::system_error&) {
                       common::errors::LogWarning(common::context::Background(),
                                                  "[tun] cannot start a task for the flow to ",
                                                  dst.NetAddr(), ", refused");
                       c->RejectUDP();
                     } catch (...) {
                       common::errors::LogWarning(
                           common::context::Background(), "[tun] the flow to ", dst.NetAddr(),
                           " failed: ", common::task::CurrentExceptionText(), ", refused");
                       c->RejectUDP();
                     }
                     c->Close();
                     // Let go before the id is published, so that ReapLocked's join does not wait
                     // for the flow's destruction.
                     c.reset();
                     tivane::platform::sync::MutexLock lk(tasks_mu_);
                     finished_.push_back(id);
                   }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void UDPConnectionHandler::ReapLocked() {
  for (std::uint64_t id : finished_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    it->second.join();  // it has left its body; only the return remains
    tasks_.erase(it);
  }
  finished_.clear();
}

void UDPConnectionHandler::connectionFinished(Conn* c) {
  std::shared_ptr<Conn> keep;  // the flow may be the map's last reference
  tivane::platform::sync::WriterLock lk(mu_);
  auto it = conns_.find(c->key());
  // Compared by address: after an eviction the same key may belong to a newer flow, which a late
  // Close of the old one must leave in place.
  if (it != conns_.end() && it->second.get() == c) {
    keep = std::move(it->second);
    conns_.erase(it);
  }
  lk.unlock();
  c->queue().close();
}

// Uses close, not drop, so handlers can still read what is queued. closed_ is set under the same
// lock as the swap, so no flow can enter the emptied table.
void UDPConnectionHandler::closeAll() {
  std::unordered_map<Key, std::shared_ptr<Conn>, KeyHash> taken;
  {
    tivane::platform::sync::WriterLock lk(mu_);
    taken.swap(conns_);
    closed_ = true;
  }
  for (auto& [k, c] : taken) c->queue().close();
}

std::size_t UDPConnectionHandler::size() {
  tivane::platform::sync::ReaderLock lk(mu_);
  return conns_.size();
}

std::size_t UDPConnectionHandler::live_tasks() {
  tivane::platform::sync::MutexLock lk(tasks_mu_);
  // An ended task keeps its entry in tasks_ until ReapLocked joins it, so finished ids are
  // subtracted.
  return tasks_.size() - finished_.size();
}

}  // namespace korrin::proxy::tun
