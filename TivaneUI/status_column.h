#pragma once

// The connection page's left column: whether the Mac is protected, where and
// what is happening, the one action that fits the phase, the live speed or
// the current message, and the "Switch to Auto" offer. It owns the speed
// sampler's start and stop: sampling runs only while connected and on screen.

#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "TivaneKit/network_info.h"
#include "TivaneUI/button_styles.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/painted_accessible.h"
#include "TivaneUI/model/connect_model.h"
#include "TivaneUI/model/speed.h"

namespace tivane::ui {

class WindowPresence;

struct StatusContent {
  enum class Action { connect, cancel, disconnect, disconnecting };
  enum class MessageKind { status, proxy, blocked };
  struct Message {
    MessageKind kind;
    std::string text;
    std::optional<std::string> symbol;
    Color symbolColor;
  };

  bool loading = false;
  std::optional<std::string> blocked;
  kit::ConnectHeader header;
  Action action = Action::connect;
  ButtonLabel actionLabel;
  StyledButton::Style actionStyle{BrandButtonStyle{}};
  bool actionEnabled = true;
  std::optional<Message> message;
  bool speedFlag = false;
  bool switchOffer = false;

  static StatusContent make(const ConnectModel& m);
  static std::optional<std::string> blockedReason(const ConnectModel& m);
  static kit::ConnectHeader makeHeader(const ConnectModel& m, bool loading);

  struct EyebrowLook {
    std::string symbol;
    Color color;
  };
  static EyebrowLook eyebrow(kit::ConnectHeader::Eyebrow e);
};

class StatusColumn : public QWidget, public PaintedElements {
 public:
  StatusColumn(ConnectModel& model, SpeedSource& sampler, WindowPresence* presence,
               QWidget* parent = nullptr);
  ~StatusColumn() override;

  const StatusContent& content() const { return content_; }
  // The previous action variant is still fading out.
  bool swapping() const;
  StyledButton& actionButton() { return *action_; }
  StyledButton& switchButton() { return *switch_; }
  // Recomputes from the model and applies the speed rule.
  void refresh();
  // The header's lines, the live speed as a sentence, the message line.
  std::vector<PaintedElement> accessibleElements() const override;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override { return {320, heightForWidth(320)}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  struct Rows {
    double eyebrow, title, detail, actionTop, messageTop, messageHeight, switchTop, total;
  };
  Rows rows(double width) const;
  void syncSpeed();
  void placeButtons();

  ConnectModel& model_;
  SpeedSource& sampler_;
  WindowPresence* presence_;
  StatusContent content_;
  StyledButton* action_;
  StyledButton* switch_;
  AnimatedValue readoutOpacity_{0};
  // The variant that a phase change replaced, fading out under the new one.
  std::optional<StatusContent> leaving_;
  AnimatedValue leavingOpacity_{0};
  bool initialised_ = false;
  int clockSub_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tivane::ui
