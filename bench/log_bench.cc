// The cost of a log call that the threshold suppresses: it sits on every hot path.
#include <benchmark/benchmark.h>

#include "common/errors/errors.h"
#include "common/log/log.h"

namespace {

using namespace korrin::common;

// Times a debug call below the handler's Warning threshold and a warning call that reaches it,
// with the same arguments. Handle discards its message, so no output is measured. Each benchmark
// registers its own handler and can run alone.
struct Quiet final : log::Handler, log::SeverityLogger {
  void Handle(std::shared_ptr<const log::Message>) override {}
  log::Severity GetSeverity() const override { return log::Warning; }
};

void BM_SuppressedDebug(benchmark::State& state) {
  log::RegisterHandler(std::make_shared<Quiet>());
  korrin::Context ctx;
  std::string target = "example.com:443";
  for (auto _ : state) {
    errors::LogDebug(ctx, "dialing ", target, " attempt ", 3);
    // Makes the compiler assume memory has changed, so it cannot carry values read from memory
    // over from one iteration to the next.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedDebug);

void BM_PassedWarningToQuietHandler(benchmark::State& state) {
  log::RegisterHandler(std::make_shared<Quiet>());
  korrin::Context ctx;
  std::string target = "example.com:443";
  for (auto _ : state) {
    errors::LogWarning(ctx, "dialing ", target, " attempt ", 3);
  }
}
BENCHMARK(BM_PassedWarningToQuietHandler);

}  // namespace
