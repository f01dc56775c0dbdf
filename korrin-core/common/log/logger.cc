#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/base/lifecycle.h"
#include "common/log/log.h"
#include "common/signal/chan.h"
#include "common/signal/done/done.h"
#include "common/signal/ticker.h"
#include "platform/sync/sync.h"

namespace korrin::common::log {
namespace {

constexpr std::size_t kQueueCapacity = 128;
constexpr auto kIdlePeriod = std::chrono::seconds(60);

class GeneralLogger final : public Handler, public Closable {
 public:
  GeneralLogger(WriterCreator creator, clock::Clock& clk)
      : creator_(std::move(creator)), clock_(clk), buffer_(kQueueCapacity) {}

  ~GeneralLogger() override {
    done_.Close();
    tivane::platform::sync::MutexLock lock(task_mu_);
    if (task_.joinable()) task_.join();
  }

  // Ends the writer task after it has written what is queued.
  error Close() override {
    done_.Close();
    return nullptr;
  }

  void Handle(std::shared_ptr<const Message> msg) override {
    buffer_.TrySend(std::move(msg));  // a full queue drops the message
    if (!TakeToken()) return;
    if (done_.Done()) {
      access_.store(false, std::memory_order_release);
      return;
    }
    tivane::platform::sync::MutexLock lock(task_mu_);
    // The previous task has put the token back; it is leaving or gone.
    if (task_.joinable()) task_.join();
    try {
      task_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Out of threads: the caller writes what is queued itself, so that the
      // line (often about that very shortage) is not lost.
      if (std::unique_ptr<Writer> w = creator_()) {
        while (auto m = buffer_.TryRecv()) w->Write((*m)->String() + "\n");
      }
      access_.store(false, std::memory_order_release);
    }
  }

 private:
  // A message queued while the writer was leaving found the token still
  // taken and started nobody: the leaving writer checks once more.
  void Run() {
    do {
      RunOnce();
      access_.store(false, std::memory_order_release);
    } while (buffer_.Size() > 0 && !done_.Done() && TakeToken());
  }

  bool TakeToken() {
    bool expected = false;
    return access_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }

  void RunOnce() {
    signal::Ticker ticker(clock_, kIdlePeriod);
    std::unique_ptr<Writer> writer = creator_();
    if (writer) {
      bool written = false;
      for (bool running = true; running;) {
        switch (signal::Select({&done_, &buffer_.Receive(), &ticker})) {
          case 0:
            // Closing: what is already queued still reaches the writer.
            while (auto m = buffer_.TryRecv()) writer->Write((*m)->String() + "\n");
            running = false;
            break;
          case 1:
            writer->Write(buffer_.Receive().Take()->String() + "\n");
            written = true;
            break;
          default:
            if (!written) running = false;
            written = false;
            break;
        }
      }
      writer->Close();
    }
    ticker.Stop();
  }

  WriterCreator creator_;
  clock::Clock& clock_;
  signal::Chan<std::shared_ptr<const Message>> buffer_;
  std::atomic<bool> access_{false};  // the one writer-task token
  signal::done::Instance done_;
  tivane::platform::sync::Mutex task_mu_;
  std::thread task_ GUARDED_BY(task_mu_);
};

}  // namespace

std::shared_ptr<Handler> NewLogger(WriterCreator creator, clock::Clock& clk) {
  return std::make_shared<GeneralLogger>(std::move(creator), clk);
}

}  // namespace korrin::common::log
