#pragma once

// The recovery-code editor's input path: what typing, pasting and loading a
// file leave in the editor. The model checks the code itself; the editor
// only bounds the text and decodes files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <QDialog>
#include <QString>

#include "TivaneUI/kit/local_state.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tivane::ui {

struct RecoveryCodeInput {
  static constexpr qsizetype kMaxCharacters = 8193;  // one past what the model takes
  static constexpr size_t kMaxFileBytes = 8192;
  // A write to the editor: the first 8193 characters of a longer text; a
  // surrogate pair is never split.
  static QString limit(const QString& text);
  // A file's first 8192 bytes as UTF-8, invalid sequences replaced (one
  // replacement character for a character cut at the end); none for no data.
  static QString fromFile(std::span<const uint8_t> bytes);
  // Not while adding, and not for a text that is only white space.
  static bool canAdd(const QString& text, bool adding);
};

// Where the editor hands the code: `done` gets none when it was accepted,
// else the text of the refusal.
class RecoveryCodeTarget {
 public:
  virtual ~RecoveryCodeTarget() = default;
  virtual void addRecoveryCode(const std::string& text,
                               std::function<void(std::optional<std::string>)> done) = 0;
};

class RecoveryCodeEditor : public QDialog {
 public:
  RecoveryCodeEditor(RecoveryCodeTarget& target, const std::string& text,
                     std::optional<std::string> problem, std::function<void()> added,
                     QWidget* parent = nullptr);
  QPlainTextEdit* editor() const { return editor_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* openButton() const { return open_; }
  std::optional<std::string> problem() const { return problem_.value(); }
  bool adding() const { return adding_.value(); }
  // The file chooser; a plain-text file dialog unless a test replaces it.
  std::function<std::optional<std::filesystem::path>()> chooseFile;
  void openFile();
  void reject() override;

 private:
  void add();
  void refresh();
  RecoveryCodeTarget& target_;
  std::function<void()> added_;
  LocalState<std::optional<std::string>> problem_;
  LocalState<bool> adding_;
  QPlainTextEdit* editor_;
  QLabel* problemLabel_;
  QWidget* problemSymbol_;
  QPushButton* open_;
  QPushButton* cancel_;
  QPushButton* add_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace tivane::ui
