#include "common/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/signal/done/done.h"
#include "platform/sync/sync.h"
#include "testutil/stack_pages.h"

namespace korrin::common::task {
namespace {

using std::chrono::seconds;

// A function that blocks until released, with state that outlives the test
// body as well as Run.
struct Gate {
  signal::done::Instance open;
  signal::done::Instance finished;
  Function Blocking(error result) {
    return [this, result] {
      signal::Wait(open.Wait());
      finished.Close();
      return result;
    };
  }
};

// std::latch for tasks: its wait parks a fiber, not its worker, so tasks that
// wait for each other meet even with fewer workers than tasks (a 2-core machine).
class TaskLatch {
 public:
  explicit TaskLatch(int n) : left_(n) {}
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  int left_;
};

TEST(TaskRun, AllSucceedRunsThemSideBySide) {
  constexpr int kN = 4;
  auto all_in = std::make_shared<TaskLatch>(kN);
  auto count = std::make_shared<std::atomic<int>>(0);
  std::vector<Function> fns;
  for (int i = 0; i < kN; ++i) {
    fns.push_back([all_in, count]() -> error {
      all_in->arrive_and_wait();  // ends only when all run at once
      count->fetch_add(1);
      return nullptr;
    });
  }
  EXPECT_EQ(task::Run(context::Background(), std::move(fns)), nullptr);
  EXPECT_EQ(*count, kN);
}

TEST(TaskRun, NoFunctionReturnsAtOnce) { EXPECT_EQ(task::Run(context::Background()), nullptr); }

TEST(TaskRun, FirstErrorReturnsWhileOthersGoOn) {
  auto slow_ok = std::make_shared<Gate>();
  auto slow_bad = std::make_shared<Gate>();
  error early = errors::New("early");
  error late = errors::New("late");
  error got = task::Run(
      context::Background(), [early] { return early; },
      [slow_ok] { return slow_ok->Blocking(nullptr)(); },
      [slow_bad, late] { return slow_bad->Blocking(late)(); });
  EXPECT_EQ(got, early);
  EXPECT_FALSE(slow_ok->finished.Done());
  // They were not stopped: released now, they finish after Run has returned,
  // and the late error goes nowhere.
  slow_ok->open.Close();
  slow_bad->open.Close();
  signal::Wait(slow_ok->finished.Wait());
  signal::Wait(slow_bad->finished.Wait());
  DefaultPool().WaitIdle();
}

TEST(TaskRun, ContextEndingFirstReturnsItsError) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto clk = std::make_shared<clock::FakeClock>();
    auto [ctx, cancel_fn] = c.deadline
                                ? context::WithTimeout(context::Background(), seconds(5), *clk)
                                : context::WithCancel(context::Background());
    auto gate = std::make_shared<Gate>();
    Function ender = [clk, cancel = cancel_fn, deadline = c.deadline]() -> error {
      if (deadline) {
        clk->Advance(seconds(5));
      } else {
        cancel();
      }
      return nullptr;
    };
    error got = task::Run(ctx, ender, [gate] { return gate->Blocking(nullptr)(); });
    EXPECT_EQ(got, c.deadline ? context::DeadlineExceeded() : context::Canceled());
    gate->open.Close();
    DefaultPool().WaitIdle();
  }
}

using testutil::deepest;
using testutil::DeepMark;
using testutil::Resident;

// A flow's set-up (a handshake) runs deep; the Run that carries the flow then
// waits. A long wait gives those pages back, a short Run leaves them for the
// next fiber on the stack.
TEST(TaskRun, OnlyARunThatLastsGivesBackItsStack) {
  fiber::Runtime rt({.workers = 1, .stack_size = 512 * 1024});
  for (bool lasts : {false, true}) {
    SCOPED_TRACE(lasts ? "a long run" : "a short run");
    auto gate = std::make_shared<Gate>();
    std::atomic<std::uintptr_t> top{0};
    std::atomic<std::size_t> set_up{0}, after_short{0};
    auto h = rt.Spawn([&] {
      volatile char here = 0;
      top = reinterpret_cast<std::uintptr_t>(&here) - 16384;
      DeepMark(200);
      set_up = Resident(deepest, top);
      if (lasts) {
        EXPECT_EQ(task::Run(context::Background(), gate->Blocking(nullptr)), nullptr);
      } else {
        EXPECT_EQ(task::Run(context::Background(), [] { return error(nullptr); }), nullptr);
        after_short = Resident(deepest, top);
      }
    });
    ASSERT_TRUE(h.ok());
    if (lasts) {
      // Well past the trim period, however slow the machine.
      std::size_t now = ~std::size_t{0};
      for (int i = 0; i < 300 && now > 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (top != 0 && set_up != 0) now = Resident(deepest, top);
      }
      gate->open.Close();
      h->Join();
      EXPECT_GE(set_up, 40u);  // some 200 KiB of frames
      EXPECT_LE(now, 2u);
    } else {
      h->Join();
      EXPECT_GE(set_up, 40u);
      EXPECT_GE(after_short, set_up - 2);
    }
  }
}

TEST(TaskOnSuccess, RunsSecondOnlyAfterFirstSucceeds) {
  error e1 = errors::New("first");
  error e2 = errors::New("second");
  struct Case {
    error first, second, want;
    bool second_runs;
  };
  for (const Case& c : {Case{nullptr, nullptr, nullptr, true}, Case{e1, e2, e1, false},
                        Case{nullptr, e2, e2, true}}) {
    bool ran = false;
    Function f = OnSuccess([&] { return c.first; },
                           [&] {
                             ran = true;
                             return c.second;
                           });
    EXPECT_EQ(f(), c.want);
    EXPECT_EQ(ran, c.second_runs);
  }
}

class ClosableObject final : public Object, public Closable {
 public:
  explicit ClosableObject(error result) : result_(std::move(result)) {}
  error Close() override {
    ++closed;
    return result_;
  }
  int closed = 0;

 private:
  error result_;
};

class PlainObject final : public Object {};

TEST(TaskClose, ClosesThroughTheGenericClose) {
  error failure = errors::New("close failed");
  auto ok = std::make_shared<ClosableObject>(nullptr);
  auto bad = std::make_shared<ClosableObject>(failure);
  Function close_ok = task::Close(ok);
  EXPECT_EQ(ok->closed, 0);  // nothing happens until the function runs
  EXPECT_EQ(close_ok(), nullptr);
  EXPECT_EQ(ok->closed, 1);
  EXPECT_EQ(task::Close(bad.get())(), failure);
  EXPECT_EQ(task::Close(std::make_shared<PlainObject>())(), nullptr);
  EXPECT_EQ(task::Close(static_cast<Object*>(nullptr))(), nullptr);
}

// Many concurrent Runs, each with one failing and several slow functions
// that outlive it: stresses the shared bookkeeping.
TEST(TaskRunConcurrency, ManyRunsWithLateFinishers) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 50;
  error failure = errors::New("fail");
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        bool fail = (r + t) % 2 == 0;
        std::vector<Function> fns;
        for (int i = 0; i < 4; ++i) {
          fns.push_back([i, fail, failure]() -> error {
            std::this_thread::yield();
            return fail && i == 2 ? failure : nullptr;
          });
        }
        error got = task::Run(context::Background(), std::move(fns));
        if (got != (fail ? failure : nullptr)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  DefaultPool().WaitIdle();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace korrin::common::task
