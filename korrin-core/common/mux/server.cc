/*
 * Serves the accepting end of a multiplexed link. Run reads frames one after another and
 * HandleFrame routes them: New dispatches a flow and starts a task that copies its answers back,
 * Keep feeds an existing session, End closes one. All answers share the link through one
 * LinkWriter. Monitor waits for done_ or an idle period, then tears down the sessions and the
 * link. UDP flows with a global id are also recorded in XUDPTable, under its own lock, so that a
 * later New frame can take over the same flow.
 */
#include "common/mux/server.h"

#include <chrono>
#include <thread>

#include "common/buf/buffered_reader.h"
#include "common/buf/copy.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/mux/frame.h"
#include "common/mux/link_writer.h"
#include "common/mux/xudp_table.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "platform/sync/sync.h"

namespace korrin::common::mux {

namespace {

using protocol::TransferType;

bool IsZero(const GlobalID& id) {
  for (std::uint8_t b : id) {
    if (b) return false;
  }
  return true;
}

// A packet is at most one buffer's worth.
buf::MultiBuffer CopyPacket(const buf::MultiBuffer& mb) {
  buf::MultiBuffer out;
  for (const auto& b : mb) {
    if (!b) continue;
    auto c = buf::New();
    (void)c->Write(b->Bytes());
    // The bytes are copied, but the destination object is shared with the original.
    c->UDP = b->UDP;
    out.push_back(std::move(c));
  }
  return out;
}

void InterruptEnd(buf::Writer* w) {
  if (auto* i = dynamic_cast<Interruptible*>(w)) {
    i->Interrupt();
  } else if (auto* c = dynamic_cast<Closable*>(w)) {
    (void)c->Close();
  }
}

}  // namespace

// The link's writer is wrapped because the response tasks of all sessions write into it
// concurrently.
ServerWorker::ServerWorker(DispatchFunc dispatch, buf::Link link, clock::Duration idleCheck)
    : dispatch_(std::move(dispatch)),
      link_{std::move(link.Reader), std::make_shared<LinkWriter>(std::move(link.Writer))},
      idleCheck_(idleCheck) {}

std::shared_ptr<ServerWorker> NewServerWorker(const Context& ctx, DispatchFunc dispatch, buf::Link link,
                                              clock::Duration idleCheck) {
  auto w = std::make_shared<ServerWorker>(std::move(dispatch), std::move(link), idleCheck);
  // Both tasks hold the worker, so it outlives the caller's pointer until they have returned.
  task::Go([w, ctx] { w->Run(ctx); });
  task::Go([w] { w->Monitor(); });
  return w;
}

bool ServerWorker::Closed() const { return done_->Done(); }

// Waits for Monitor and Run, not for response tasks. Neither of those two may call it, as it would
// wait for itself.
void ServerWorker::WaitClosed() {
  signal::Select({monitorDone_.get()});
  signal::Select({runEnded_.get()});
}

void ServerWorker::Run(const Context& ctx) {
  // One buffered reader serves the whole loop, since it may hold bytes of the next frame that a
  // new reader would lose.
  auto reader = std::make_shared<buf::BufferedReader>(link_.Reader);
  while (!ctx.Err()) {
    if (error e = HandleFrame(ctx, reader)) {
      if (errors::Cause(e) != io::ErrEOF()) errors::LogInfoInner(ctx, e, "unexpected EOF");
      break;
    }
  }
  // Closing done_ wakes Monitor, which does the teardown for this side as well.
  done_->Close();
  runEnded_->Close();
}

void ServerWorker::Monitor() {
  for (;;) {
    // Both numbers are taken before the wait and compared after it, so a session that came and
    // went within the period can still show in the count.
    const std::size_t size = sessions_->Size();
    const std::uint16_t count = sessions_->Count();
    // A done instance stays closed, so each round needs a new one. Select returns the index, 0 for
    // the tick and 1 for done_.
    auto tick = signal::done::New();
    auto t = clock::System().AfterFunc(idleCheck_, [tick] { tick->Close(); });
    const std::size_t which = signal::Select({tick.get(), done_.get()});
    t->Stop();
    if (which == 0 && !sessions_->CloseIfNoSessionAndIdle(size, count)) continue;
    break;
  }
  // On the idle path done_ is still open here; closing it first makes Closed() true before the
  // sessions go. Interrupting the link's reader then gets Run out of a blocked read.
  done_->Close();
  sessions_->Close();
  InterruptEnd(link_.Writer.get());
  if (auto* i = dynamic_cast<Interruptible*>(link_.Reader.get())) i->Interrupt();
  monitorDone_->Close();
}

error ServerWorker::HandleFrame(const Context& ctx, const std::shared_ptr<io::Reader>& reader) {
  auto meta = Unmarshal(*reader, session::IsReverseMuxFromContext(ctx));
  // An error returned from here ends Run and with it every sub-stream of the link. Trouble in a
  // single flow must therefore be dealt with in the handlers, with the frame's data consumed.
  if (!meta.ok()) return errors::New("failed to read metadata")->Base(meta.err());
  error e;
  switch (meta->Status) {
    case SessionStatus::New:
      // The reverse flag says how this link's metadata is read; it is cleared so that the
      // dispatched flow does not inherit it.
      e = HandleNew(session::ContextWithIsReverseMux(ctx, false), *meta, reader);
      break;
    case SessionStatus::Keep:
      e = HandleKeep(*meta, reader);
      break;
    case SessionStatus::End:
      // An End for an unknown session is no error, but its data must still be skipped.
      if (auto s = sessions_->Get(meta->SessionID)) s->Close(false);
      e = DiscardData(*meta, reader);
      break;
    case SessionStatus::KeepAlive:
      e = DiscardData(*meta, reader);
      break;
    default:
      return errors::New("unknown status: ", static_cast<int>(meta->Status));
  }
  if (e) return errors::New("failed to process data")->Base(e);
  return nullptr;
}

error ServerWorker::HandleNew(const Context& parent, const FrameMetadata& meta,
                              const std::shared_ptr<io::Reader>& reader) {
  Context ctx = session::SubContextFromMuxInbound(parent);
  auto in = session::InboundFromContext(ctx);
  if (meta.Inbound && meta.Inbound->Source.Network != net::Unknown &&
      meta.Inbound->Local.Network != net::Unknown && in) {
    // The inbound found in the context may be shared, so the addresses are set on a copy.
    auto copy = std::make_shared<session::Inbound>(*in);
    copy->Source = meta.Inbound->Source;
    copy->Local = meta.Inbound->Local;
    ctx = session::ContextWithInbound(ctx, copy);
    in = copy;
  }
  errors::LogInfo(ctx, "received request for ", meta.Target.String());
  const net::Network allowed = session::AllowedNetworkFromContext(ctx);
  // A network that is not allowed ends the whole link, so the frame's data need not be skipped.
  if (allowed != net::Unknown && allowed != meta.Target.Network) {
    return errors::New("unexpected network ", net::SystemString(meta.Target.Network));
  }
  // Parse fills in a global id only for a UDP New frame with data, so HandleXUDP can count on a
  // packet following.
  if (!IsZero(meta.GlobalID)) return HandleXUDP(ctx, meta, reader);

  auto link = dispatch_(ctx, meta.Target);
  if (!link.ok()) {
    (void)DiscardData(meta, reader);
    return errors::New("failed to dispatch request.")->Base(link.err());
  }
  auto s = std::make_shared<Session>();
  s->input = link->Reader;
  s->output = link->Writer;
  s->ID = meta.SessionID;
  s->parent = sessions_.get();
  // Packet keeps every answer in a frame of its own; Stream may join and cut them.
  s->transferType = meta.Target.Network == net::UDP ? TransferType::Packet : TransferType::Stream;
  if (!sessions_->Add(s)) {
    s->Close(false);
    return errors::New("failed to add new session");
  }
  StartResponse(s);
  if (!(meta.Option & OptionData)) return nullptr;
  auto data = NewDataReader(reader, s->transferType, meta.Target);
  // A read error means the link itself is broken and is passed up. A write error concerns this
  // flow only: the session is closed and the same reader drains what is left, so that the next
  // frame starts in the right place.
  if (error e = buf::Copy(*data, *s->output)) {
    if (!buf::IsWriteError(e)) return e;
    s->Close(false);
    (void)buf::Copy(*data, *buf::DiscardWriter());
  }
  return nullptr;
}

// The old sub-stream's response task must leave the flow's reader before the
// new one reads from it, or it would take answers meant for the new link. The
// end of stream that Close puts in can be taken back before that task wakes,
// so it is put in again until the task is gone (bounded: a task stuck on its
// dead link's writer ends with that writer's error).
void ServerWorker::HandOver(Session& previous) {
  auto ended = previous.responseEnded;
  auto* r = dynamic_cast<ErrorReturner*>(previous.input.get());
  if (!ended || !r) return;
  // Each round sleeps at least 1 ms, so giving up takes two seconds or more.
  for (int i = 0; i < 2000 && !ended->Done(); ++i) {
    r->ReturnAnError(io::ErrEOF());
    tivane::platform::sync::SleepFor(std::chrono::milliseconds(1));
    if (!ended->Done()) (void)r->Recover();
  }
  // Gone by some other way: what it did not take must not reach the new task.
  if (ended->Done()) (void)r->Recover();
}

error ServerWorker::HandleXUDP(const Context& ctx, const FrameMetadata& meta,
                               const std::shared_ptr<io::Reader>& reader) {
  // The packet is read before anything is decided. The paths below that drop it can then return
  // null and leave the link at a frame boundary.
  auto first = NewPacketReader(reader, meta.Target)->ReadMultiBuffer();
  if (first.err) return first.err;
  buf::MultiBuffer packet = std::move(first.mb);
  const std::string gid = GlobalIDText(meta.GlobalID);
  auto& table = XUDPTable::Get();
  std::shared_ptr<XUDP> rec;
  std::shared_ptr<Session> previous;
  bool fresh = false;
  {
    // The lock covers only the lookup and the claim; closing, writing and dispatching may block
    // and run without it.
    tivane::platform::sync::MutexLock lock(table.mu());
    auto& records = table.records();
    auto it = records.find(meta.GlobalID);
    if (it == records.end()) {
      if (records.size() >= kMaxXUDPRecords) {
        lock.unlock();
        errors::LogWarning(ctx, "XUDP new ", gid, ": too many flows, packet dropped");
        buf::ReleaseMulti(packet);
        return nullptr;
      }
      rec = std::make_shared<XUDP>();
      rec->GlobalID = meta.GlobalID;
      records[meta.GlobalID] = rec;
      fresh = true;
    } else if (it->second->Status == XUDPStatus::Binding) {
      // Another task is moving this flow to its link right now. Only this packet is lost, the link
      // goes on.
      lock.unlock();
      errors::LogWarningInner(ctx, errors::New("conflict"), "XUDP hit ", gid);
      buf::ReleaseMulti(packet);
      return nullptr;
    } else {
      rec = it->second;
      // Binding claims the record until Active is set below, so two links cannot take over one
      // flow at once.
      rec->Status = XUDPStatus::Binding;
      previous = rec->Mux;
    }
  }
  std::shared_ptr<buf::Reader> input;
  std::shared_ptr<buf::Writer> output;
  if (!fresh) {
    if (previous) {
      previous->Close(false);
      HandOver(*previous);
    }
    // The write doubles as a test of whether the old flow still works. It consumes the packet even
    // when it fails, so a copy is kept for the new flow.
    buf::MultiBuffer copy = CopyPacket(packet);
    error we = previous ? previous->output->WriteMultiBuffer(std::move(packet)) : errors::New("no flow");
    if (we) {
      rec->Interrupt();
      packet = std::move(copy);
      // The old flow is gone, but its record stays and gets a newly dispatched link.
      fresh = true;
    } else {
      buf::ReleaseMulti(copy);
      input = previous->input;
      output = previous->output;
    }
    errors::LogInfoInner(ctx, we, "XUDP hit ", gid);
  }
  if (fresh) {
    Context dctx = session::ContextWithTimeoutOnly(ctx, true);
    auto link = dispatch_(dctx, meta.Target);
    if (!link.ok()) {
      tivane::platform::sync::MutexLock lock(table.mu());
      // A record left in Binding would turn away all later packets with this id as conflicts.
      table.records().erase(meta.GlobalID);
      buf::ReleaseMulti(packet);
      return errors::New("XUDP new ", gid)
          ->Base(errors::New("failed to dispatch request to ", meta.Target.String())->Base(link.err()));
    }
    (void)link->Writer->WriteMultiBuffer(std::move(packet));
    input = link->Reader;
    output = link->Writer;
    errors::LogInfo(ctx, "XUDP new ", gid);
  }
  auto s = std::make_shared<Session>();
  s->input = input;
  s->output = output;
  s->ID = meta.SessionID;
  s->parent = sessions_.get();
  // The table's record holds this session and can outlive the worker, so the session must share
  // ownership of the manager that its plain parent pointer refers to.
  s->parentRef = sessions_;
  s->transferType = TransferType::Packet;
  s->XUDP = rec;
  {
    // Session and status change under one lock, so whoever next finds the record Active also finds
    // the session to take over.
    tivane::platform::sync::MutexLock lock(table.mu());
    rec->Mux = s;
    rec->Status = XUDPStatus::Active;
  }
  if (!sessions_->Add(s)) {
    s->Close(false);
    return errors::New("failed to add new session");
  }
  StartResponse(s);
  return nullptr;
}

error ServerWorker::HandleKeep(const FrameMetadata& meta, const std::shared_ptr<io::Reader>& reader) {
  return ForwardKeepFrame(meta, reader, *sessions_, link_.Writer,
                          "failed to write to downstream writer. closing session ");
}

void ServerWorker::StartResponse(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  s->responseEnded = signal::done::New();
  task::Go([self, s] {
    // Declared first and so destroyed last: responseEnded closes on every way out, after the task
    // has finished with the flow's reader, which is what HandOver waits for.
    struct Ended {
      std::shared_ptr<signal::done::Instance> d;
      ~Ended() { d->Close(); }
    } ended{s->responseEnded};
    auto w = NewResponseWriter(s->ID, self->link_.Writer, s->transferType);
    if (error e = buf::Copy(*s->input, *w)) {
      errors::LogInfoInner(Context(), e, "session ", s->ID, " ends.");
      // The error must be set before Close, which puts it into the End frame.
      w->SetError();
    }
    w->Close();
    s->Close(false);
  });
}

}  // namespace korrin::common::mux
