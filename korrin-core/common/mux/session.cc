/*
 * Keeps the id table of one multiplexed link and copies the data of Keep frames into the session
 * they name. A session has no lock of its own: the table's lock guards its closed flag, so marking
 * it closed and dropping it from the table are one step. Closing ends the session's reader and
 * writer or, when it is bound to a live UDP flow, parks that flow's record for XUDPTable to
 * expire.
 */
#include "common/mux/session.h"

#include <mutex>

#include <thread>
#include "common/buf/copy.h"
#include "common/buf/writer.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/io/io.h"
#include "common/mux/xudp_table.h"
#include "platform/sync/sync.h"

namespace korrin::common::mux {
namespace {

void InterruptInput(const std::shared_ptr<buf::Reader>& r) {
  if (auto* i = dynamic_cast<Interruptible*>(r.get())) i->Interrupt();
}

// Closed when it can be: what the peer sent before its End is still read by
// the other side. Interrupting would drop the tail of every download.
void CloseOutput(const std::shared_ptr<buf::Writer>& w) {
  if (auto* c = dynamic_cast<Closable*>(w.get())) {
    (void)c->Close();
  } else if (auto* i = dynamic_cast<Interruptible*>(w.get())) {
    i->Interrupt();
  }
}

}  // namespace

std::shared_ptr<SessionManager> NewSessionManager() { return std::make_shared<SessionManager>(); }

bool Session::Closed() const {
  tivane::platform::sync::ReaderLock lock(parent->mu_);
  return closed_;
}

void Session::Close(bool locked) {
  if (!locked) {
    tivane::platform::sync::WriterLock lock(parent->mu_);
    CloseLocked();
    return;
  }
  parent->mu_.AssertHeld();
  CloseLocked();
}

void Session::CloseLocked() {
  // RemoveLocked erases by id alone, so a second close must stop here: by then the id may belong
  // to a newer session.
  if (closed_) return;
  closed_ = true;
  if (done) done->Close();
  if (auto rec = XUDP.lock()) {
    // The UDP flow stays for a later link: only this sub-stream's reader
    // lets go of it.
    if (auto* r = dynamic_cast<ErrorReturner*>(input.get())) {
      // The error wakes whoever is blocked on the flow's reader. Recover then takes it back if it
      // is still waiting, so that the flow's next reader does not get it.
      r->ReturnAnError(io::ErrEOF());
      common::fiber::Yield();
      (void)r->Recover();
    }
    auto& table = XUDPTable::Get();
    // Taken with the session table's lock already held; code that needs both must keep this order.
    tivane::platform::sync::MutexLock xlock(table.mu());
    // Only an Active record is parked: closing at second 100 sets Expire to second 160.
    if (rec->Status == XUDPStatus::Active) {
      rec->Expire = table.clock().Now() + kXUDPExpire;
      rec->Status = XUDPStatus::Expiring;
      errors::LogDebug(Context(), "XUDP put ", GlobalIDText(rec->GlobalID));
    }
  } else {
    InterruptInput(input);
    CloseOutput(output);
  }
  parent->RemoveLocked(ID);
}

std::size_t SessionManager::Size() const {
  tivane::platform::sync::ReaderLock lock(mu_);
  return closed_ ? 0 : sessions_.size();
}

std::uint16_t SessionManager::Count() const {
  tivane::platform::sync::ReaderLock lock(mu_);
  return count_;
}

bool SessionManager::Closed() const {
  tivane::platform::sync::ReaderLock lock(mu_);
  return closed_;
}

std::shared_ptr<Session> SessionManager::Allocate(const ClientStrategy& strategy,
                                                  std::shared_ptr<buf::Reader> input,
                                                  std::shared_ptr<buf::Writer> output) {
  tivane::platform::sync::WriterLock lock(mu_);
  if (closed_) return nullptr;
  if (strategy.MaxConcurrency > 0 && sessions_.size() >= strategy.MaxConcurrency) return nullptr;
  const auto maxConn = static_cast<std::uint16_t>(strategy.MaxConnection);
  // Closing a session does not lower count_, so this limits the total opened, not those open now:
  // with MaxConnection 3 the fourth call fails even if the first three have closed.
  if (maxConn > 0 && count_ >= maxConn) return nullptr;
  ++count_;
  auto s = std::make_shared<Session>();
  s->ID = count_;
  s->parent = this;
  s->done = std::make_shared<signal::done::Instance>();
  s->input = std::move(input);
  s->output = std::move(output);
  sessions_[s->ID] = s;
  return s;
}

bool SessionManager::Add(std::shared_ptr<Session> s) {
  tivane::platform::sync::WriterLock lock(mu_);
  if (closed_) return false;
  ++count_;
  auto it = sessions_.find(s->ID);
  if (it != sessions_.end() && it->second != s) {
    // Taken out of the map before it is closed, so that its own RemoveLocked finds nothing to
    // erase; old keeps it alive meanwhile.
    std::shared_ptr<Session> old = std::move(it->second);
    sessions_.erase(it);
    old->Close(true);
  }
  sessions_[s->ID] = std::move(s);
  return true;
}

void SessionManager::RemoveLocked(std::uint16_t id) {
  if (closed_) return;
  sessions_.erase(id);
}

std::shared_ptr<Session> SessionManager::Get(std::uint16_t id) const {
  tivane::platform::sync::ReaderLock lock(mu_);
  if (closed_) return nullptr;
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// checkSize and checkCount are an earlier reading of Size and Count. If they were 0 and 5, a
// session opened and ended since makes count_ 6, and the table stays open.
bool SessionManager::CloseIfNoSessionAndIdle(std::size_t checkSize, std::uint16_t checkCount) {
  tivane::platform::sync::WriterLock lock(mu_);
  if (closed_) return true;
  if (sessions_.empty() && checkSize == 0 && checkCount == count_) {
    closed_ = true;
    sessions_.clear();
    return true;
  }
  return false;
}

void SessionManager::Close() {
  tivane::platform::sync::WriterLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  auto all = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, s] : all) s->Close(true);
}

error ForwardKeepFrame(const FrameMetadata& meta, const std::shared_ptr<io::Reader>& reader,
                       SessionManager& sessions, const std::shared_ptr<buf::Writer>& link,
                       std::string_view closing) {
  if (!(meta.Option & OptionData)) return nullptr;
  auto s = sessions.Get(meta.SessionID);
  if (!s) {
    NewResponseWriter(meta.SessionID, link, protocol::TransferType::Stream)->Close();
    return DiscardData(meta, reader);
  }
  auto data = NewDataReader(reader, s->transferType, meta.Target);
  if (error e = buf::Copy(*data, *s->output)) {
    // A read error means the link itself failed, so it goes to the caller. A write error ends this
    // session alone, and the rest of the payload is still read so that the next frame starts at
    // its header.
    if (!buf::IsWriteError(e)) return e;
    errors::LogInfoInner(Context(), e, closing, s->ID);
    s->Close(false);
    (void)buf::Copy(*data, *buf::DiscardWriter());
  }
  return nullptr;
}

}  // namespace korrin::common::mux
