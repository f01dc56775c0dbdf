#pragma once

// How the menu-bar item takes the colour of the panel it sits in. A panel
// hosting StatusNotifierItems is never asked its colour: it recolours a
// symbolic icon that it finds by name in the icon theme, so the item names
// one (installed in the user's icon folder) and draws the same image for
// panels that take pixels only. An XEmbed tray manager may announce its
// text colour in _NET_SYSTEM_TRAY_COLORS; the images drawn in pixels use it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QIcon>

namespace tivane::ui {

struct SymbolicTrayIcon {
  static constexpr const char* name = "tivane-vpn-symbolic";
  // The user's icon folder of an installed app: XDG_DATA_HOME (or
  // ~/.local/share) followed by "icons"; none in a bare build.
  static std::optional<std::filesystem::path> standardTheme();
  // The icon's file under an icon folder (hicolor, scalable status icons).
  static std::filesystem::path file(const std::filesystem::path& theme);
  // Writes the icon there unless it is there already, replacing a stale
  // one in one rename; false when it cannot be written.
  static bool install(const std::filesystem::path& theme);
};

// An icon known to panels by its theme name, drawn from `pixmap` in this
// process (Qt's own theme lookup never sees the user's folder in time).
QIcon namedIcon(const QString& themeName, const QPixmap& pixmap);

// The text colour that the XEmbed tray manager of the app's X screen
// announces; `changed` runs when a manager comes, goes or changes it.
class TrayManagerColour : public QAbstractNativeEventFilter {
 public:
  explicit TrayManagerColour(std::function<void()> changed);
  ~TrayManagerColour() override;
  TrayManagerColour(const TrayManagerColour&) = delete;
  TrayManagerColour& operator=(const TrayManagerColour&) = delete;
  // None without an X display, a manager or the property.
  std::optional<QColor> foreground() const { return foreground_; }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override;

 private:
  void read();

  std::function<void()> changed_;
  std::optional<QColor> foreground_;
  uint32_t selection_ = 0, colours_ = 0, manager_ = 0;
  uint32_t owner_ = 0;  // the manager's window, watched for changes
  uint32_t root_ = 0;
  bool x11_ = false;
};

}  // namespace tivane::ui
