/*
 * Gives the tray icon a theme name and finds the text colour that an X11 tray manager publishes.
 * SymbolicTrayIcon writes the mark as an SVG into an icon folder, and namedIcon() ties that name
 * to a pixmap that does the actual drawing. TrayManagerColour looks up the screen's root window
 * and atoms once, then read() fetches the current manager and its colour. The native event filter
 * calls read() again when a manager appears, changes its colours or goes away. Without an X11
 * connection no colour is ever found and callers need their own fallback.
 */
#include "TivaneMac/tray_tint.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>

#include "TivaneUI/mark.h"

namespace tivane::ui {

namespace fs = std::filesystem;

// An executable at /usr/bin/app passes the folder test. A relative or empty XDG_DATA_HOME is
// passed over in favour of HOME, and with neither absolute there is no folder to install into.
std::optional<fs::path> SymbolicTrayIcon::standardTheme() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Installed: the executable sits in a bin folder (the build tree has none).
  if (ec || self.parent_path().filename() != "bin") return std::nullopt;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "icons";
  if (home && *home == '/') return fs::path(home) / ".local" / "share" / "icons";
  return std::nullopt;
}

fs::path SymbolicTrayIcon::file(const fs::path& theme) {
  return theme / "hicolor" / "scalable" / "status" / (std::string(name) + ".svg");
}

// Leaves the file untouched when it already holds exactly these bytes, so repeated starts do not
// rewrite it.
bool SymbolicTrayIcon::install(const fs::path& theme) {
  const fs::path target = file(theme);
  const std::string svg = TivaneMark::symbolicSvg();
  {
    std::ifstream in(target, std::ios::binary);
    // A missing file and one with other contents both go on to the write below.
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == svg) return true;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return false;
  // A panel reading the folder meanwhile sees the old icon or the new one.
  const fs::path temp = target.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << svg;
    // Flushing here brings out a write error, such as a full disk, before the rename could put a
    // cut-off icon over a good one.
    if (!out.flush()) {
      fs::remove(temp, ec);
      return false;
    }
  }
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and replaces the target in a single step.
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

namespace {

// Draws like the pixmap's own icon and answers the theme name that the
// StatusNotifierItem exports as IconName.
class NamedEngine : public QIconEngine {
 public:
  NamedEngine(QString name, QIcon drawn) : name_(std::move(name)), drawn_(std::move(drawn)) {}
  void paint(QPainter* p, const QRect& r, QIcon::Mode mode, QIcon::State state) override {
    drawn_.paint(p, r, Qt::AlignCenter, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return drawn_.actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return drawn_.pixmap(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return drawn_.availableSizes(mode, state);
  }
  QString iconName() override { return name_; }
  bool isNull() override { return drawn_.isNull(); }
  QString key() const override { return "tivane-named"; }
  QIconEngine* clone() const override { return new NamedEngine(name_, drawn_); }

 private:
  QString name_;
  QIcon drawn_;
};

// Null without an application object or on another platform such as Wayland. The connection
// belongs to Qt and must not be closed here.
xcb_connection_t* x11Connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Waits for the server's answer. The 0 passed as only_if_exists makes the server create an unknown
// name, so a result of 0 means the request failed.
uint32_t atom(xcb_connection_t* c, const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
      &free);
  return r ? r->atom : 0;
}

}  // namespace

// The pixels travel with the name, so the icon can still be drawn where the name finds nothing.
QIcon namedIcon(const QString& themeName, const QPixmap& pixmap) {
  return QIcon(new NamedEngine(themeName, QIcon(pixmap)));
}

// Each early return leaves x11_ false, so no filter is installed and the destructor has none to
// remove.
TrayManagerColour::TrayManagerColour(std::function<void()> changed) : changed_(std::move(changed)) {
  xcb_connection_t* c = x11Connection();
  if (!c) return;
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  // A display of ":0.1" gives screen 1: the loop below steps one root further and the selection is
  // _NET_SYSTEM_TRAY_S1. If parsing fails, screen 0 is used.
  if (xcb_parse_display(nullptr, &host, &display, &screen)) free(host);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return;
  root_ = it.data->root;
  selection_ = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
  colours_ = atom(c, "_NET_SYSTEM_TRAY_COLORS");
  manager_ = atom(c, "MANAGER");
  if (!selection_ || !colours_ || !manager_) return;
  // A manager that starts announces itself to the root window's structure
  // listeners; Qt's own mask on the root stays as it was.
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root_), nullptr), &free);
  if (!a) return;
  // The request replaces this client's whole mask for the window, so leaving out the old bits
  // would cost Qt its root events.
  const uint32_t mask = a->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
  x11_ = true;
  QCoreApplication::instance()->installNativeEventFilter(this);
  read();
}

// The application object may already be gone at shutdown, hence the second test.
TrayManagerColour::~TrayManagerColour() {
  if (x11_ && QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Starts over each time: with no manager, or one without a usable property, the colour ends up
// empty and not stale.
void TrayManagerColour::read() {
  xcb_connection_t* c = x11Connection();
  if (!c) return;
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&free)> o(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr), &free);
  const uint32_t owner = o ? o->owner : 0;
  // Listening begins before the property is read, so a change between the two steps still raises
  // an event.
  if (owner && owner != owner_) {
    // Its colour changes and its end reach the filter.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, owner, XCB_CW_EVENT_MASK, &mask);
  }
  owner_ = owner;
  foreground_.reset();
  if (owner_) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> p(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, owner_, colours_, XCB_ATOM_CARDINAL, 0, 12), nullptr),
        &free);
    // Foreground, error, warning and success, each as three 16-bit channels.
    if (p && p->format == 32 && xcb_get_property_value_length(p.get()) >= 12) {
      // The 12 bytes checked above cover the three foreground values, the only ones used. Each
      // channel keeps its high byte: 0xdfdf becomes 0xdf, or 223.
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p.get()));
      foreground_ = QColor::fromRgb(static_cast<int>((v[0] & 0xffff) >> 8),
                                    static_cast<int>((v[1] & 0xffff) >> 8),
                                    static_cast<int>((v[2] & 0xffff) >> 8));
    }
  }
  // Changing a window's attributes brings no reply to wait for, so this sends whatever is still
  // queued.
  xcb_flush(c);
}

// Returns false on every path, so Qt still handles the events looked at here.
bool TrayManagerColour::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* ev = static_cast<const xcb_generic_event_t*>(message);
  bool relevant = false;
  // The top bit marks events sent by another client, as MANAGER messages are; without the mask
  // they would match no case.
  switch (ev->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev);
      // The second data word names the selection taken, which leaves out managers of other
      // selections or screens.
      relevant = m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_;
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
      relevant = owner_ && p->window == owner_ && p->atom == colours_;
      break;
    }
    case XCB_DESTROY_NOTIFY:
      // When the manager's window goes, read() finds either its successor or no owner.
      relevant =
          owner_ && reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window == owner_;
      break;
    default:
      break;
  }
  if (!relevant) return false;
  // Comparing old and new spares a redraw when the property was rewritten with the same
  // foreground.
  const auto before = foreground_;
  read();
  if (foreground_ != before && changed_) changed_();
  return false;
}

}  // namespace tivane::ui
