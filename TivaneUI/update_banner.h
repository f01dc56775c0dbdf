#pragma once

// The update banner (offer, download, ready, failed) and the actions that
// install and open an update image. An image is opened only after its size
// and SHA-256 were checked again, just before the open, inside a folder only
// this user can write; an image without a known digest is never offered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "TivaneKit/update_files.h"
#include "TivaneKit/update_policy.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/motion.h"

class QPushButton;

namespace tivane::ui {

// What the banner reads of the app's model, and the operations it starts.
class UpdateModel {
 public:
  virtual ~UpdateModel() = default;
  virtual bool connecting() const = 0;
  virtual const kit::UpdateDownloadState& updateDownload() const = 0;
  virtual bool updateDownloadHidden() const = 0;
  virtual const std::optional<kit::AvailableUpdate>& availableUpdate() const = 0;
  virtual const std::optional<kit::AvailableUpdate>& newerVersion() const = 0;
  virtual const kit::UpdateFiles& updateFiles() const = 0;
  // Starts an installation; `done` receives the downloaded image, or none
  // (failure, nothing to download, another installation running).
  virtual void installUpdate(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void postponeUpdate() = 0;
  virtual void hideUpdateDownload() = 0;
  // Whether `file` has `size` bytes whose SHA-256 is `sha256`; `done` hears
  // it later, the file read off the GUI thread (at once here, for models
  // without one).
  virtual void imageMatches(const std::filesystem::path& file, int64_t size,
                            const std::string& sha256, std::function<void(bool)> done) {
    done(updateFiles().matches(file, size, sha256));
  }
  // Called after every change, while `owner` lives.
  void onChange(QObject* owner, std::function<void()> l) { listeners_.add(owner, std::move(l)); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

struct UpdateImage {
  std::filesystem::path file;
  int64_t size = 0;
  std::string sha256;
};

struct UpdateActions {
  enum class Check { ok, missing, mismatch, unsafeFolder };
  // The size and digest the image must have: those of the offered version
  // (newest first) whose image name it carries; none without a digest.
  static std::optional<UpdateImage> expected(const UpdateModel& m,
                                             const std::filesystem::path& file);
  // The folder is made private when it is ours; a folder or file that is a
  // link, or not ours, is unsafe.
  static Check check(const kit::UpdateFiles& files, const UpdateImage& image);
  // The same without reading the image: its place, owner and size only.
  static Check place(const kit::UpdateFiles& files, const UpdateImage& image);
  static void update(UpdateModel& m);
  // Opens a checked image; a missing or altered one is downloaded again.
  static void open(const std::filesystem::path& file, UpdateModel& m);
};

struct UpdateBannerContent {
  enum class State { none, offer, downloading, ready, failed };
  State state = State::none;
  std::string icon, title;
  std::vector<std::string> lines;  // under the title (the bar is not a line)
  std::vector<std::string> buttons;
  std::optional<double> fraction;  // the progress bar's
  static UpdateBannerContent of(const UpdateModel& m);
};

struct UpdateProgressBar {
  static constexpr double kFillSeconds = 0.4;         // ease-out of a fraction change
  static double fill(double fraction, double width);  // clamped; NaN fills nothing
  static std::string accessibilityValue(double fraction);
};

class UpdateBanner : public QWidget {
 public:
  UpdateBanner(UpdateModel& model, bool inPanel, QWidget* parent = nullptr);
  ~UpdateBanner() override;
  static bool shows(const UpdateModel& m) {
    return UpdateBannerContent::of(m).state != UpdateBannerContent::State::none;
  }
  const UpdateBannerContent& content() const { return content_; }
  QPushButton* button(const std::string& title) const;
  void refresh();
  // The fraction the bar shows now, on its way to the model's.
  double shownFraction() const;
  int heightForWidth(int w) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  UpdateModel& model_;
  bool inPanel_;
  UpdateBannerContent content_;
  std::vector<QPushButton*> buttons_;
  AnimatedValue fill_;
  bool filling_ = false;  // the bar is on screen; its first value does not animate
  int clockSub_ = 0;
};

}  // namespace tivane::ui
