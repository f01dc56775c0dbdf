#pragma once

// The devices page: the account's devices that still hold a slot, this
// device first, each with a remove button behind a confirmation. The page
// keeps nothing of a removal it asked for: the row stays as it is until the
// reloaded account drops it, and the model's notice tells a failure.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "TivaneKit/account.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/color.h"
#include "TivaneUI/kit/local_state.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/painted_accessible.h"

class QMessageBox;

namespace tivane::ui {

class AccountPending;

class DevicesModel {
 public:
  virtual ~DevicesModel() = default;
  virtual const std::optional<kit::Account>& account() const = 0;
  virtual const std::optional<std::string>& thisDeviceId() const = 0;
  // Starts the removal; its outcome shows in the account and the notice.
  virtual void removeDevice(const kit::Device& device) = 0;
  // Loading the account: the reason it failed, whether a load runs, and the
  // cannot-load card's Try again.
  virtual const std::optional<std::string>& accountUnavailable() const;
  virtual bool isRefreshing() const { return false; }
  virtual void refresh() {}
  // Called after every change, while `owner` lives.
  void onChange(QObject* owner, std::function<void()> l) { listeners_.add(owner, std::move(l)); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

enum class DeviceStatus { connected, linkReady, idle };

struct DeviceRow {
  static DeviceStatus status(const kit::Device& d, kit::Date now);
  static std::string statusText(DeviceStatus s);
  static std::string subtitle(const kit::Device& d, kit::Date now);
  static std::string accessibilityLabel(const kit::Device& d, bool isThisDevice, kit::Date now);
};

// A row's remove button: the word in the danger colour on a tint that shows
// on hover and deepens while pressed; the rounded rectangle is the click area.
class RemoveButton : public QPushButton {
 public:
  RemoveButton(const std::string& name, QWidget* parent = nullptr);
  ~RemoveButton() override;
  // The device it removes, for assistive tools (and the language in force).
  void setName(const std::string& name);
  static double tintFor(bool pressed, bool hover) { return pressed ? 1 : hover ? 0.7 : 0; }
  bool hovered() const { return hover_; }
  // The tint's opacity shown at time `t`.
  double tintAt(double t) const { return tint_.at(t); }
  // Drawn at its row's opacity, so that it fades in and out with the row.
  void setRowOpacity(double o);
  double rowOpacity() const { return rowOpacity_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void focusInEvent(QFocusEvent*) override;

 private:
  void retint();
  bool hover_ = false;
  bool keyFocus_ = false;  // the focus came from the keyboard
  double rowOpacity_ = 1;
  AnimatedValue tint_{0};
  int clockSub_ = 0;
};

struct DevicesHeader {
  static constexpr double padding = 22, rise = 18;
  // "%@ of %@ device slots used" with the used count rounded.
  static std::string sentence(double used, int64_t limit);
  // The sentence cut round its used count, wherever a translation puts it:
  // the count is set in large type.
  struct Runs {
    std::string before, number, after;
    friend bool operator==(const Runs&, const Runs&) = default;
  };
  static Runs runs(double used, int64_t limit);
  // The sentence, then ". " and the free line when there is one.
  static std::string accessibilityLabel(int64_t used, int64_t limit);
  // The outline of a free slot.
  static const Color& freeSlot();
  static std::optional<std::string> freeLine(int64_t used, int64_t limit);
  // Marks for up to 12 slots, a bar past that, nothing below 1.
  enum class Slots { none, marks, bar };
  static Slots slotKind(int64_t limit);
  static double barFill(int64_t used, int64_t total, double width);  // 0, or at least 10
};

struct DeviceList {
  struct Entry {
    kit::Device device;
    bool isThisDevice = false;
  };
  // Active devices, this device's first, then the service's order.
  static std::vector<Entry> of(const kit::Account& a,
                               const std::optional<std::string>& thisDeviceId);
  static std::string confirmationTitle(const kit::Device& d);
  static std::string confirmationMessage(const kit::Device& d);
};

class DevicesView : public QWidget, public PaintedElements {
 public:
  explicit DevicesView(DevicesModel& model, QWidget* parent = nullptr);
  ~DevicesView() override;
  const std::vector<DeviceList::Entry>& entries() const { return entries_; }
  QPushButton* removeButton(const std::string& deviceId) const;
  QMessageBox* confirmation() const { return dialog_; }
  LocalState<std::optional<kit::Device>>& removing() { return removing_; }
  // Without an account: the cannot-load card over the loading placeholder.
  AccountPending& pending() const { return *pending_; }
  // The height the page's content needs; a scroll area shows what is past the window.
  int contentHeight() const;
  void refresh();
  // The header card, one accessibility element; the count it shows now.
  QWidget* header() const { return header_; }
  double shownUsed() const;
  double shownSlots() const;
  // Where the slot marks or the bar are drawn; empty without them.
  QRectF slotsRect() const;
  // Each row reads as one element with a "Remove" action; its button stays
  // an element of its own.
  std::vector<PaintedElement> accessibleElements() const override;
  // Row motion when the list changes (Motion::row): a new row's opacity at
  // time `t` (1 once settled), how many removed rows still fade where they
  // were, and the slot (0 the first) a row is drawn at on its way.
  double entering(const std::string& id, double t) const;
  size_t leaving(double t) const;
  double slot(const std::string& id, double t) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  double headerHeight() const;
  // The list card's height round rows `rows` high; without rows, the empty state's.
  double cardHeight(double rows) const;
  double contentWidth() const;
  // A row's height at the page's width, growing as its texts wrap.
  double rowHeight(const DeviceList::Entry& e) const;
  // Measures the rows listed now at the page's width, into heights_.
  void measure();
  // Where slot `slot` (0 the first, fractions on the way) starts in the card.
  double rowTop(double slot) const;
  // How far down the card the rows reach at time `now`, those leaving too.
  double rowsExtent(double now) const;
  void paintHeader(QPainter& p, const QRectF& r, int64_t limit) const;
  void place();
  void confirmRemoval();
  void paintRow(QPainter& p, const DeviceList::Entry& e, double top, double height,
                const QRectF& content, bool first) const;
  bool rowsAnimating(double t) const;
  // Starts the row motion from the list shown to `next`.
  void moveRows(const std::vector<DeviceList::Entry>& next);
  DevicesModel& model_;
  LocalState<std::optional<kit::Device>> removing_;
  std::vector<DeviceList::Entry> entries_;
  std::vector<double> heights_;  // each listed row's, at the page's width
  std::vector<RemoveButton*> buttons_;
  QMessageBox* dialog_ = nullptr;
  AccountPending* pending_ = nullptr;
  QWidget* header_ = nullptr;
  // The count counts along Motion::count, the marks fill along Motion::state.
  AnimatedValue shownUsed_, shownSlots_;
  std::optional<int64_t> used_;
  // New rows fade in, removed ones fade out at their slot, their Remove
  // with them, while the others slide to theirs; the first list shows at once.
  struct Leaving {
    DeviceList::Entry entry;
    double slot;
    double height = 78;
    AnimatedValue opacity{1};
    QPointer<RemoveButton> button;
  };
  // Forgets the leaving rows that `gone` picks, and their buttons.
  template <typename Pred>
  void dropLeaving(Pred gone);
  std::map<std::string, AnimatedValue> enter_, slide_;
  std::vector<Leaving> leaving_;
  bool listed_ = false;
  bool rowsMoving_ = false;  // the clock runs until a frame after the motion ends
  int clockSub_ = 0;
};

}  // namespace tivane::ui
