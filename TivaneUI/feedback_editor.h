#pragma once

// The feedback sheet: a draft that reaches the model on every change (so it
// outlives the sheet), held to 2000 UTF-16 units, and one send at a time.

#include <functional>
#include <optional>
#include <string>

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tivane::ui {

class FeedbackModel {
 public:
  virtual ~FeedbackModel() = default;
  virtual std::string feedbackDraft() const = 0;
  virtual void setFeedbackDraft(const std::string& text) = 0;
  // `done` gets none once sent, else the text to show.
  virtual void sendFeedback(const std::string& text,
                            std::function<void(std::optional<std::string>)> done) = 0;
};

class FeedbackEditor : public QDialog {
 public:
  FeedbackEditor(FeedbackModel& model, std::function<void()> sent, QWidget* parent = nullptr);
  QPlainTextEdit* box() const { return box_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* cancelButton() const { return cancel_; }
  std::optional<std::string> problem() const { return problem_; }
  bool canSend() const;
  void reject() override;

 private:
  void send();
  void refresh();
  FeedbackModel& model_;
  std::function<void()> sent_;
  std::optional<std::string> problem_;
  bool sending_ = false;
  QPlainTextEdit* box_;
  QLabel* problemLabel_;
  QWidget* problemSymbol_;
  QPushButton* cancel_;
  QPushButton* send_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace tivane::ui
