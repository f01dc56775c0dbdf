#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/mux/frame.h"
#include "common/protocol/protocol.h"
#include "common/signal/done/done.h"
#include "platform/sync/sync.h"

namespace korrin::common::mux {

class SessionManager;
struct XUDP;

// A reader that can be woken with an error and then carry on (a pipe's
// reading end): what lets a sub-stream let go of a UDP flow it does not own.
class ErrorReturner {
 public:
  virtual ~ErrorReturner() = default;
  virtual void ReturnAnError(error err) = 0;
  // The error still waiting from ReturnAnError, if any, taken back.
  virtual error Recover() = 0;
};

// Limits of a mux client's link; 0 means no limit.
struct ClientStrategy {
  std::uint32_t MaxConcurrency = 0;
  std::uint32_t MaxConnection = 0;
};

class Session;

// The sub-streams of one multiplexed link. Sessions are kept until closed or
// removed; the 16-bit id space bounds the table at 65536 entries.
class SessionManager {
 public:
  std::size_t Size() const;
  std::uint16_t Count() const;
  bool Closed() const;
  // None when the table is closed or the strategy's limits are reached.
  std::shared_ptr<Session> Allocate(const ClientStrategy& strategy,
                                    std::shared_ptr<buf::Reader> input,
                                    std::shared_ptr<buf::Writer> output);
  // Stores s under its id; a session already stored there is closed first, so
  // that a peer reusing an id cannot orphan a live sub-stream.
  bool Add(std::shared_ptr<Session> s);
  void RemoveLocked(std::uint16_t id) REQUIRES(mu_);
  std::shared_ptr<Session> Get(std::uint16_t id) const;
  bool CloseIfNoSessionAndIdle(std::size_t checkSize, std::uint16_t checkCount);
  void Close();

 private:
  friend class Session;
  mutable tivane::platform::sync::SharedMutex mu_;
  std::map<std::uint16_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::uint16_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One sub-stream of a multiplexed link.
class Session {
 public:
  // locked: the caller holds the parent table's write lock.
  void Close(bool locked);
  bool Closed() const;

  std::shared_ptr<buf::Reader> input;   // the sub-stream's outgoing data
  std::shared_ptr<buf::Writer> output;  // receives its incoming data
  SessionManager* parent = nullptr;     // the table outlives its sessions' use
  // Keeps parent alive for a session that outlives its link (one bound to a
  // UDP flow); the table drops its sessions when it closes.
  std::shared_ptr<SessionManager> parentRef;
  std::uint16_t ID = 0;
  protocol::TransferType transferType = protocol::TransferType::Stream;
  std::shared_ptr<signal::done::Instance> done;  // client sessions only
  // Raised when a server session's response task has let go of input.
  std::shared_ptr<signal::done::Instance> responseEnded;
  // The process-wide UDP flow this sub-stream is bound to, or none; set
  // before the session is shared. Weak: the record holds the session.
  std::weak_ptr<mux::XUDP> XUDP;

 private:
  void CloseLocked() REQUIRES(parent->mu_);
  bool closed_ GUARDED_BY(parent->mu_) = false;
};

std::shared_ptr<SessionManager> NewSessionManager();

// A Keep frame's data, either side: into its sub-stream, or, when this side
// has ended it, an End back to the peer and the data discarded. A sub-stream
// whose writer fails is closed (logged with closing) and the rest discarded.
error ForwardKeepFrame(const FrameMetadata& meta, const std::shared_ptr<io::Reader>& reader,
                       SessionManager& sessions, const std::shared_ptr<buf::Writer>& link,
                       std::string_view closing);

}  // namespace korrin::common::mux
