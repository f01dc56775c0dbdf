#pragma once

// The menu-bar item as a StatusNotifierItem (QSystemTrayIcon): the plain
// mark, or the tunnel's download speed while connected, drawn for the
// square slot a panel gives at each size it asks for; both directions are
// in the tooltip. Its
// colour follows the panel's text colour as far as the panel lets on
// (tray_tint.h). A click opens the popover; the context menu opens the app
// or quits.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QObject>
#include <QPoint>

#include "TivaneMac/tray_tint.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tivane::ui {

struct ShellServices;

class TrayItem : public QObject {
 public:
  // `iconTheme`: the icon folder that panels search, where the item's
  // symbolic icon is put; none leaves the icon nameless (pixels only).
  TrayItem(ShellServices& s, std::optional<std::filesystem::path> iconTheme);
  ~TrayItem() override;
  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }
  void refresh();
  // The colour the images are drawn in now.
  QColor tint() const;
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
  bool named_ = false;  // the symbolic icon is in the panels' icon folder
  QColor shownTint_;
  std::unique_ptr<TrayManagerColour> manager_;
};

}  // namespace tivane::ui
