#pragma once

// The app's modal alerts about the privileged helper: the model asks for it
// to be installed or updated before a connection, and the user asks for an
// uninstall. Alerts open on the next turn of the event loop, never inside
// another alert or a menu, and only while the model still wants them.
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "TivaneKit/helper_setup.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/qt_executor.h"

namespace tivane::kit {
class AppModel;
}

namespace tivane::ui {

struct Alert {
  enum class Style { informational, warning };
  Style style = Style::informational;
  std::string title, message;
  std::vector<std::string> buttons;  // first to last
  bool firstDestructive = false;
  static Alert helper(kit::HelperPrompt p);
  static Alert uninstallConfirmation();
  static Alert uninstallFailure(const std::string& message);
};

class HelperPrompts : public QObject {
 public:
  // Runs an alert modally and answers the index of the button chosen (-1 closed).
  using Runner = std::function<int(const Alert&)>;
  HelperPrompts(QtExecutor& executor, ChangeListeners& changes, Runner run = {});
  ~HelperPrompts() override;

  // Watching the same model again adds nothing.
  void watch(kit::AppModel& model);
  void confirmUninstall(kit::AppModel& model);
  // After a successful uninstall: the login item off, then this.
  std::function<void()> terminate;
  int subscriptions() const { return subscriptions_; }

 private:
  void changed();
  void present(std::function<void()> block);
  void explain(kit::HelperPrompt p);
  void uninstall(kit::AppModel& model);

  QtExecutor& executor_;
  ChangeListeners& changes_;
  Runner run_;
  kit::AppModel* model_ = nullptr;
  std::optional<kit::HelperPrompt> last_;
  int subscriptions_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

int runAlertModally(const Alert& a);

}  // namespace tivane::ui
