#pragma once

// The recovery-code editor's input path: what typing, pasting and loading a
// file leave in the editor. The model checks the code itself; the editor
// only bounds the text and decodes files.

#include <cstddef>
#include <cstdint>
#include <span>

#include <QString>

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

}  // namespace tivane::ui
