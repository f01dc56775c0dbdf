#include "TivaneUI/recovery_code_editor.h"

#include <algorithm>

#include <QStringDecoder>

namespace tivane::ui {

QString RecoveryCodeInput::limit(const QString& text) {
  if (text.size() <= kMaxCharacters) return text;
  // Count characters, not UTF-16 units: a pair stays whole.
  qsizetype i = 0;
  for (qsizetype n = 0; n < kMaxCharacters && i < text.size(); ++n)
    i += text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
  return text.left(i);
}

QString RecoveryCodeInput::fromFile(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), kMaxFileBytes);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  return utf8.decode(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(n)));
}

bool RecoveryCodeInput::canAdd(const QString& text, bool adding) { return !adding && !text.trimmed().isEmpty(); }

}  // namespace tivane::ui
