#pragma once

// The menu-bar item as a StatusNotifierItem (QSystemTrayIcon): the plain
// mark, or the mark with the tunnel's speed while connected; on a panel
// slot too small for the speed image, the speed is in the tooltip. Its
// colour follows the panel's text colour. A click opens the popover; the
// context menu opens the app or quits.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPoint>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tivane::ui {

struct ShellServices;

class TrayItem : public QObject {
 public:
  explicit TrayItem(ShellServices& s);
  ~TrayItem() override;
  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }
  void refresh();
  std::function<void(std::optional<QPoint>)> clicked;
  std::function<void()> openApp;
  std::function<void()> quit;

 private:
  ShellServices& s_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QAction* open_;
  QAction* quitAction_;
  bool connectedShown_ = false;
};

}  // namespace tivane::ui
