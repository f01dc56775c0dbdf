/*
 * Moves data from one side of a flow to the other: a loop that reads a list, shows it to the
 * handlers and writes it on, plus a single timed step and a byte-level write loop. Options run
 * once, before the loop, and only install handlers. A failure leaves the loop in a read or write
 * wrapper, whose type alone records which side failed.
 */
#include "common/buf/copy.h"

#include "common/errors/errors.h"

namespace korrin::common::buf {
namespace {

// The copy loop's wrappers: the inner error's text, and Unwrap so that Cause
// and Is see through them.
class WrappedError : public ErrorValue {
 public:
  explicit WrappedError(error inner) : inner_(std::move(inner)) {}
  error Unwrap() const override { return inner_; }

 protected:
  std::string Text() const override { return inner_->Error(); }

 private:
  error inner_;
};

class ReadError final : public WrappedError {
  using WrappedError::WrappedError;
};

class WriteError final : public WrappedError {
  using WrappedError::WrappedError;
};

}  // namespace

const error& ErrNotATimeoutReader() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(errors::New("not a TimeoutReader"));
  return *e;
}

const error& ErrIOTimeout() {
  static const error* const e = new error(errors::New("IO timeout"));
  return *e;
}

CopyOption UpdateActivity(signal::ActivityUpdater& updater) {
  return [&updater](CopyHandler& h) {
    h.onData.push_back([&updater](const MultiBuffer&) { updater.Update(); });
  };
}

CopyOption CountSize(SizeCounter* counter) {
  return [counter](CopyHandler& h) {
    h.onData.push_back([counter](const MultiBuffer& mb) { counter->Size += mb.Len(); });
  };
}

CopyOption AddToStatCounter(std::shared_ptr<common::stats::Counter> counter) {
  return [counter = std::move(counter)](CopyHandler& h) {
    // Checked when the option is applied, so a null counter installs no handler.
    if (!counter) return;
    h.onData.push_back([counter](const MultiBuffer& mb) { counter->Add(mb.Len()); });
  };
}

error Copy(Reader& reader, Writer& writer, const std::vector<CopyOption>& options) {
  CopyHandler handler;
  for (const auto& opt : options) opt(handler);
  error failure;
  for (;;) {
    ReadResult r = reader.ReadMultiBuffer();
    if (!r.mb.IsEmpty()) {
      // The handlers must run first, as the write moves the list away; a list whose write then
      // fails has been counted too.
      for (const auto& h : handler.onData) h(r.mb);
      if (error werr = writer.WriteMultiBuffer(std::move(r.mb))) {
        failure = std::make_shared<WriteError>(std::move(werr));
        break;
      }
    }
    // An empty list is simply dropped here (released with r).
    if (r.err) {
      failure = std::make_shared<ReadError>(std::move(r.err));
      break;
    }
  }
  if (errors::Cause(failure) == io::ErrEOF()) return nullptr;
  return failure;
}

// Looks at the outermost error only: a null error, or a WriteError wrapped once more, gives false.
bool IsWriteError(const error& err) {
  return dynamic_cast<const WriteError*>(err.get()) != nullptr;
}

// Errors from either side come back unwrapped, so IsWriteError is no help in telling them apart.
error CopyOnceTimeout(Reader& reader, Writer& writer, clock::Duration timeout) {
  auto* tr = dynamic_cast<TimeoutReader*>(&reader);
  if (!tr) return ErrNotATimeoutReader();
  ReadResult r = tr->ReadMultiBufferTimeout(timeout);
  if (r.err) return r.err;
  return writer.WriteMultiBuffer(std::move(r.mb));
}

error WriteAllBytes(io::Writer& w, std::span<const std::uint8_t> payload,
                    common::stats::Counter* counter) {
  std::size_t taken = 0;
  error err;
  while (taken < payload.size()) {
    io::IOResult r = w.Write(payload.subspan(taken));
    // Capped at what was offered, so that the next subspan stays in range, and added before the
    // error is looked at, since a failing write may have taken bytes. With 10 bytes and writes of
    // 4 and 6, taken goes to 4, then 10, and the loop ends.
    taken += std::min(r.n, payload.size() - taken);
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.n == 0) {
      // A writer that takes nothing without an error would spin this loop forever.
      err = errors::New("short write");
      break;
    }
  }
  if (counter && taken) counter->Add(static_cast<std::int64_t>(taken));
  return err;
}

}  // namespace korrin::common::buf
