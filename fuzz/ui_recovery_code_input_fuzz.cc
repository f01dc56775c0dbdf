// The recovery-code editor's input path: file bytes decoded, then written to
// the editor. Invariants: the editor never holds more than 8193 characters,
// never a split surrogate pair, and a second write changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "TivaneUI/recovery_code_editor.h"

using tivane::ui::RecoveryCodeInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString decoded = RecoveryCodeInput::fromFile(std::span<const uint8_t>(data, size));
  if (decoded.size() > static_cast<qsizetype>(RecoveryCodeInput::kMaxFileBytes)) std::abort();
  // Typed or pasted text: the bytes as UTF-16 units, repeated past the limit.
  QString typed;
  for (size_t i = 0; i + 1 < size; i += 2)
    typed.append(QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8)));
  while (!typed.isEmpty() && typed.size() <= RecoveryCodeInput::kMaxCharacters) typed += typed;
  for (const QString& t : {decoded, typed}) {
    const QString kept = RecoveryCodeInput::limit(t);
    if (!t.startsWith(kept)) std::abort();
    if (RecoveryCodeInput::limit(kept) != kept) std::abort();
    if (kept.size() < t.size()) {
      // Cut: exactly 8193 characters, a pair counting once, and no pair split.
      qsizetype chars = 0;
      for (qsizetype i = 0; i < kept.size(); ++i, ++chars)
        if (kept[i].isHighSurrogate() && i + 1 < kept.size() && kept[i + 1].isLowSurrogate()) ++i;
      if (chars != RecoveryCodeInput::kMaxCharacters) std::abort();
      if (kept.back().isHighSurrogate() && t[kept.size()].isLowSurrogate()) std::abort();
    }
    (void)RecoveryCodeInput::canAdd(kept, false);
  }
  return 0;
}
