/*
 * Builds log handlers by type from a shared table of creators and routes each message to the
 * access or error logger of an Instance. New parses the address masks, registers the instance as a
 * handler and sets up both loggers; Close detaches and closes them, and Start sets them up again.
 * Handle runs under the reader lock, while setup and detaching take the writer lock on the same
 * mutex.
 */
#include "app/log/log.h"

#include <map>
#include <mutex>

#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::app::log {
namespace {

namespace clog = common::log;

// The built-in creators, entered before the table is shared.
struct Creators {
  Creators() {
    map[Console] = [](LogType,
                      const HandlerCreatorOptions&) -> Result<std::shared_ptr<clog::Handler>> {
      return clog::NewLogger(clog::CreateStdoutLogWriter());
    };
    map[File] = [](LogType,
                   const HandlerCreatorOptions& o) -> Result<std::shared_ptr<clog::Handler>> {
      auto w = clog::CreateFileLogWriter(o.Path);
      if (!w.ok()) return w.err();
      return clog::NewLogger(std::move(w).value());
    };
    map[None] = [](LogType,
                   const HandlerCreatorOptions&) -> Result<std::shared_ptr<clog::Handler>> {
      // Success with a null handler: Handle checks each logger for null, so this type simply
      // discards what is routed to it.
      return std::shared_ptr<clog::Handler>();
    };
  }
  tivane::platform::sync::SharedMutex mu;
  std::map<LogType, HandlerCreator> map GUARDED_BY(mu);
};

Creators& TheCreators() {
  // Allocated once and not destroyed, so the table stays usable for code that runs during static
  // initialization or at process exit.
  static Creators* c = new Creators;
  return *c;
}

Result<std::shared_ptr<clog::Handler>> CreateHandler(LogType t, const HandlerCreatorOptions& o) {
  HandlerCreator creator;
  {
    Creators& cs = TheCreators();
    tivane::platform::sync::ReaderLock lock(cs.mu);
    auto it = cs.map.find(t);
    // The creator is copied out and called after the lock is released, so a slow creator holds
    // nobody up and one that registers another creator does not deadlock.
    if (it != cs.map.end()) creator = it->second;
  }
  if (!creator) {
    return error(common::errors::New("unable to create log handler for ", LogType_Name(t)));
  }
  return creator(t, o);
}

// A message whose text has its IP addresses masked.
class MaskedMsgWrapper final : public clog::Message {
 public:
  MaskedMsgWrapper(std::shared_ptr<const clog::Message> m, MaskBits b) : msg_(std::move(m)), bits_(b) {}
  std::string String() const override { return MaskAddresses(msg_->String(), bits_); }

 private:
  std::shared_ptr<const clog::Message> msg_;
  MaskBits bits_;
};

const bool kRegistered = common::RegisterCreator<Config>(
    [](const Context& ctx, const Config& c) { return Instance::New(ctx, c); });

}  // namespace

error RegisterHandlerCreator(LogType t, HandlerCreator creator) {
  if (!creator) return common::errors::New("nil HandlerCreator");
  Creators& cs = TheCreators();
  tivane::platform::sync::WriterLock lock(cs.mu);
  cs.map[t] = std::move(creator);
  return nullptr;
}

Result<std::shared_ptr<Instance>> Instance::New(const Context& ctx, const Config& config) {
  auto masks = ParseMaskAddress(config.mask_address());
  if (!masks.ok()) return masks.err();
  std::shared_ptr<Instance> inst(new Instance(config, *masks));
  clog::RegisterHandler(inst);
  {
    tivane::platform::sync::WriterLock lock(inst->mu_);
    if (error e = inst->SetUpLocked()) return e;
  }
  // Logged after the lock is released: the instance is already registered, so this message can
  // come back into Handle, which takes mu_ itself.
  common::errors::LogDebug(ctx, "Logger started");
  return inst;
}

error Instance::SetUpLocked() {
  // A repeated Start on an active instance keeps the loggers it has; after Close it builds new
  // ones from the same configuration.
  if (active_) return nullptr;
  active_ = true;
  auto access = CreateHandler(config_.access_log_type(), {config_.access_log_path()});
  if (!access.ok()) {
    return common::errors::New("failed to initialize access logger")->Base(access.err());
  }
  access_logger_ = std::move(access).value();
  auto err = CreateHandler(config_.error_log_type(), {config_.error_log_path()});
  if (!err.ok()) {
    return common::errors::New("failed to initialize error logger")->Base(err.err());
  }
  error_logger_ = std::move(err).value();
  return nullptr;
}

error Instance::Start() {
  tivane::platform::sync::WriterLock lock(mu_);
  return SetUpLocked();
}

error Instance::Close() {
  // Sent while the loggers are still attached and before mu_ is taken, since Handle needs that
  // mutex to deliver it.
  common::errors::LogDebug(Context(), "Logger closing");
  std::shared_ptr<clog::Handler> access, err;
  {
    // The loggers are moved out under the lock and closed after it, so flushing does not block
    // other threads' Handle calls, which find active_ false and return.
    tivane::platform::sync::WriterLock lock(mu_);
    if (!active_) return nullptr;
    active_ = false;
    access = std::move(access_logger_);
    err = std::move(error_logger_);
  }
  // Dropping a buffered logger closes it; it flushes what it holds.
  for (auto* h : {&access, &err}) {
    if (auto* c = dynamic_cast<common::Closable*>(h->get())) c->Close();
  }
  return nullptr;
}

void Instance::Handle(std::shared_ptr<const clog::Message> msg) {
  tivane::platform::sync::ReaderLock lock(mu_);
  if (!active_ || !msg) return;
  std::shared_ptr<const clog::Message> out = msg;
  // The test is on the text and not on the masks, because an empty setting and "full" both parse
  // to 0 and 0, yet the empty one means no masking.
  if (!config_.mask_address().empty()) out = std::make_shared<MaskedMsgWrapper>(msg, masks_);
  // The type is taken from msg and not from out, since a masked message is a MaskedMsgWrapper and
  // would match none of these casts. A general message passes when its severity value is at or
  // below the configured level.
  if (auto* g = dynamic_cast<const clog::GeneralMessage*>(msg.get())) {
    if (error_logger_ && g->severity <= config_.error_log_level()) error_logger_->Handle(out);
  } else if (dynamic_cast<const clog::AccessMessage*>(msg.get())) {
    if (access_logger_) access_logger_->Handle(out);
  } else if (dynamic_cast<const clog::DNSLog*>(msg.get())) {
    if (dns_ && access_logger_) access_logger_->Handle(out);
  }
}

}  // namespace korrin::app::log
