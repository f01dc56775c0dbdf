// The reliability document of the app as built for the user: what one run
// recorded is what the next run starts from, whatever burst of changes came
// just before quitting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TivaneKit/reliability.h"
#include "TivaneMac/app_environment.h"
#include "TivaneUI/kit/qt_executor.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using kit::ReliabilityEvent;
using kit::ReliabilityRecorder;

TEST(AppReliabilityTest, TheLastDocumentOfARunIsTheNextRunsStart) {
  const fs::path dir =
      fs::temp_directory_path() / ("env-reliability-" + std::to_string(::getpid()));
  const std::map<std::string, std::string> env = {{"HOME", dir.string()},
                                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"XDG_DATA_HOME", (dir / "data").string()}};
  QtExecutor executor;
  ReliabilityRecorder::Stored quit;
  {
    auto built = AppEnvironment::makeModel(executor, env, {});
    ReliabilityRecorder& r = built->model->reliability();
    // Each change is a new document; only the newest needs to reach the file.
    for (int i = 0; i < 40; ++i) {
      r.sleep();
      r.wake();
    }
    r.attemptStarted(kit::ReliabilityOrigin::user);
    r.connected("sg", "gw-1");
    r.userDisconnected();
    quit = r.stored();
    ASSERT_EQ(quit.events.size(), 82u);
    EXPECT_EQ(quit.events.back().event, ReliabilityEvent::Kind::disconnect);
  }
  {
    auto built = AppEnvironment::makeModel(executor, env, {});
    EXPECT_TRUE(built->defaults->data(ReliabilityRecorder::kDefaultsKey))
        << "the document is kept as data";
    EXPECT_EQ(built->model->reliability().stored(), quit);
  }
  // A document an earlier version kept as text is still read.
  {
    auto built = AppEnvironment::makeModel(executor, env, {});
    std::string doc = *built->defaults->data(ReliabilityRecorder::kDefaultsKey);
    built->defaults->set(ReliabilityRecorder::kDefaultsKey, kit::SettingsValue(doc));
  }
  {
    auto built = AppEnvironment::makeModel(executor, env, {});
    EXPECT_EQ(built->model->reliability().stored(), quit);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tivane::ui
