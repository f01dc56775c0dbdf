#pragma once

// The main window ("main"): the splash while the model starts, the sign-in
// screen while nobody is signed in, the signed-in shell otherwise, and the
// notice banner over all three. The shell is a sidebar of the four sections
// with the user at its foot, and the selected section's page.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "TivaneMac/shell_model.h"
#include "TivaneUI/kit/motion.h"

class QAction;
class QListWidget;
class QStackedLayout;
class QLabel;

namespace tivane::ui {

struct ShellServices;
class NoticeBanner;
class FlowScreen;
class SignInView;
class LiveAccountUpdates;
class WindowPresence;

class MacRootView : public QWidget {
 public:
  // `section` is the window's kept selection; the shell reads and writes it.
  MacRootView(ShellServices& s, std::string& section, WindowPresence* presence,
              QWidget* parent = nullptr);
  ~MacRootView() override;
  Section section() const;
  void select(Section s);
  QWidget* page() const { return page_; }
  QListWidget* sidebar() const { return list_; }
  double sidebarWidth() const;
  bool showsNewVersionDot() const;
  // The incoming page rises 8 points while it fades in (Motion.pageIn).
  double pageEntrance() const;
  void refresh();
  // The measured sidebar width of a user's name and e-mail address.
  static double sidebarWidthFor(const std::optional<std::string>& name,
                                const std::optional<std::string>& email);
  static double leastWidth(ShellServices& s);

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void showPage(Section s);
  QWidget* scrolling(QWidget* page);
  ShellServices& s_;
  std::string& section_;
  WindowPresence* presence_;
  QListWidget* list_;
  QWidget* footer_;
  QWidget* detail_;
  class UpdateBanner* banner_;
  QWidget* page_ = nullptr;
  std::optional<Section> shown_;
  uint64_t routerId_ = 0;
  std::unique_ptr<LiveAccountUpdates> live_;
  AnimatedValue entrance_{1};
  int entranceSub_ = 0;
  void placePage(double now);
};

class MainWindow : public QWidget {
 public:
  enum class Screen { splash, signIn, shell };
  MainWindow(ShellServices& s, WindowPresence* presence, QWidget* parent = nullptr);
  ~MainWindow() override;
  Screen screen() const { return screen_; }
  MacRootView* shell() const { return shell_; }
  SignInView* signIn() const { return signInView_; }
  FlowScreen* flowScreen() const { return flow_.get(); }
  NoticeBanner& banner() const { return *banner_; }
  // The selection as the window keeps it (its raw text).
  const std::string& storedSection() const { return section_; }
  void restoreSection(std::string raw) { section_ = std::move(raw); }
  void refresh();
  // Runs each time the window's content comes on screen.
  std::function<void()> onShown;
  // The app menu's commands.
  std::function<void()> openSettings, uninstall;
  QAction* uninstallAction() const { return uninstall_; }
  // A change of screen cross-fades while the window is on screen.
  bool fading() const { return fade_.has_value(); }
  void finishFade();

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Fade {
    QWidget* in;
    class LeavingScreen* out;
    AnimatedValue progress;
  };
  void placeBanner();
  void setScreen(Screen s);
  void retire(QWidget* screen);
  void fadeStep(double now);
  ShellServices& s_;
  WindowPresence* presence_;
  QStackedLayout* stack_;
  QWidget* splash_;
  std::unique_ptr<FlowScreen> flow_;
  SignInView* signInView_ = nullptr;
  class LanguageSwitch* languageSwitch_ = nullptr;
  MacRootView* shell_ = nullptr;
  std::string shellLanguage_;
  NoticeBanner* banner_;
  std::string section_ = "connection";
  Screen screen_ = Screen::splash;
  uint64_t routerId_ = 0;
  QAction* uninstall_ = nullptr;
  QAction* settings_ = nullptr;
  std::optional<Fade> fade_;
  int clockSub_ = 0;
};

}  // namespace tivane::ui
