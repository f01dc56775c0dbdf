#pragma once

// The devices page: the account's devices that still hold a slot, this
// device first, each with a remove button behind a confirmation. While a
// device's removal runs its row is disabled, so a second confirmation cannot
// start a second request (which would fail after the first succeeded).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "TivaneKit/account.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/local_state.h"

class QMessageBox;
class QPushButton;

namespace tivane::ui {

class AccountPending;

class DevicesModel {
 public:
  virtual ~DevicesModel() = default;
  virtual const std::optional<kit::Account>& account() const = 0;
  virtual const std::optional<std::string>& thisDeviceId() const = 0;
  // Starts the removal; `finished` runs once it has ended, either way.
  virtual void removeDevice(const kit::Device& device, std::function<void()> finished) = 0;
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

struct DevicesHeader {
  // "%@ of %@ device slots used" with the used count rounded.
  static std::string sentence(double used, int64_t limit);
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

class DevicesView : public QWidget {
 public:
  explicit DevicesView(DevicesModel& model, QWidget* parent = nullptr);
  const std::vector<DeviceList::Entry>& entries() const { return entries_; }
  QPushButton* removeButton(const std::string& deviceId) const;
  QMessageBox* confirmation() const { return dialog_; }
  LocalState<std::optional<kit::Device>>& removing() { return removing_; }
  bool removalRuns(const std::string& deviceId) const { return running_.count(deviceId) > 0; }
  // Without an account: the cannot-load card over the loading placeholder.
  AccountPending& pending() const { return *pending_; }
  // The height the page's content needs; a scroll area shows what is past the window.
  int contentHeight() const;
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  void confirmRemoval();
  DevicesModel& model_;
  LocalState<std::optional<kit::Device>> removing_;
  std::vector<DeviceList::Entry> entries_;
  std::vector<QPushButton*> buttons_;
  std::set<std::string> running_;
  QMessageBox* dialog_ = nullptr;
  AccountPending* pending_ = nullptr;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace tivane::ui
