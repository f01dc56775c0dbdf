/*
 * Builds the dialog that takes a recovery code by typing, pasting or loading a file, and hands it
 * to a RecoveryCodeTarget. Edits run through the character limit and end in refresh(), which sets
 * the widgets from the text, problem_ and adding_. add() raises adding_, calls the target and
 * waits for its callback, which either closes the dialog or shows the refusal. The code calls
 * refresh() itself after changing problem_ or adding_, so new code that sets either has to do the
 * same.
 */
#include "TivaneUI/recovery_code_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <cmath>

#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

QString RecoveryCodeInput::limit(const QString& text) {
  // size() counts UTF-16 units, which are never fewer than the characters, so a text this short
  // needs no walk.
  if (text.size() <= kMaxCharacters) return text;
  // Count characters, not UTF-16 units: a pair stays whole.
  qsizetype i = 0;
  // Each step takes one character: 8193 emoji of two units each end at i = 16386 and are kept
  // whole. A lone surrogate counts as one character.
  for (qsizetype n = 0; n < kMaxCharacters && i < text.size(); ++n)
    i += text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
  return text.left(i);
}

QString RecoveryCodeInput::fromFile(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), kMaxFileBytes);
  // Stateless finishes within this call: a sequence cut by the byte cap is replaced now instead of
  // being held back for a next chunk.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  return utf8.decode(
      QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(n)));
}

bool RecoveryCodeInput::canAdd(const QString& text, bool adding) {
  return !adding && !text.trimmed().isEmpty();
}

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// `target` is kept by reference and has to outlive the dialog.
RecoveryCodeEditor::RecoveryCodeEditor(RecoveryCodeTarget& target, const std::string& text,
                                       std::optional<std::string> problem,
                                       std::function<void()> added, QWidget* parent)
    : QDialog(parent),
      target_(target),
      added_(std::move(added)),
      problem_(std::move(problem)),
      adding_(false) {
  using kit::L10n;
  setFixedWidth(440);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(14);
  auto* title = new QLabel(q(L10n::tr("Recovery code")), this);
  title->setFont(ui::font(TextStyle::headline));
  v->addWidget(title);
  auto* lead =
      new QLabel(q(L10n::tr("If the app cannot reach Tivane, paste the code we sent you.")), this);
  lead->setWordWrap(true);
  v->addWidget(lead);
  editor_ = new QPlainTextEdit(QString::fromStdString(text), this);
  editor_->setAccessibleName(q(L10n::tr("Recovery code")));
  editor_->setPlaceholderText(QString::fromUtf8("tivane-recovery-1:\u2026"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  editor_->setFont(mono);
  // Four lines plus 12: with a line spacing of 17.2 this is 80.8, rounded up to 81 so that the
  // last line is not cut.
  editor_->setFixedHeight(static_cast<int>(std::ceil(4 * QFontMetricsF(mono).lineSpacing() + 12)));
  v->addWidget(editor_);
  // Two lines are always reserved, so the sheet does not jump.
  const ProblemLine problemLine = makeProblemLine(this, true);
  problemLabel_ = problemLine.text;
  problemSymbol_ = problemLine.symbol;
  v->addWidget(problemLine.row);
  auto* row = new QHBoxLayout();
  open_ = new QPushButton(q(L10n::tr("Open file…")), this);
  cancel_ = new QPushButton(q(L10n::tr("Cancel")), this);
  add_ = new QPushButton(q(L10n::tr("Add")), this);
  // Dialog buttons are auto-default otherwise, and a focused one would take the default role from
  // Add.
  open_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  add_->setDefault(true);
  row->addWidget(open_);
  row->addStretch();
  row->addWidget(cancel_);
  row->addWidget(add_);
  v->addLayout(row);
  chooseFile = [this]() -> std::optional<std::filesystem::path> {
    const QString f =
        QFileDialog::getOpenFileName(this, QString(), QString(), "Text (*.txt);;All files (*)");
    if (f.isEmpty()) return std::nullopt;
    return std::filesystem::path(f.toStdString());
  };
  QObject::connect(open_, &QPushButton::clicked, this, [this] { openFile(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(add_, &QPushButton::clicked, this, [this] { add(); });
  // Return is a line break in the box; Ctrl-Return adds.
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  QObject::connect(shortcut, &QShortcut::activated, this, [this] { add(); });
  QObject::connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    const QString t = editor_->toPlainText();
    const QString kept = RecoveryCodeInput::limit(t);
    // The limit only cuts at the end, so comparing sizes is enough to see a change. The blocker
    // keeps setPlainText() from entering this handler again, and the cursor is moved because
    // setPlainText() puts it at the start.
    if (kept.size() != t.size()) {
      const QSignalBlocker block(editor_);
      editor_->setPlainText(kept);
      editor_->moveCursor(QTextCursor::End);
    }
    refresh();
  });
  refresh();
}

void RecoveryCodeEditor::refresh() {
  const bool busy = adding_.value();
  editor_->setReadOnly(busy);
  open_->setEnabled(!busy);
  add_->setEnabled(RecoveryCodeInput::canAdd(editor_->toPlainText(), busy));
  // A blank keeps the line's place while there is no problem.
  problemLabel_->setText(q(problem_.value().value_or(" ")));
  problemSymbol_->setVisible(problem_.value().has_value());
}

void RecoveryCodeEditor::openFile() {
  // The disabled button is not enough of a guard, as openFile() is public.
  if (adding_.value()) return;
  const auto path = chooseFile ? chooseFile() : std::nullopt;
  if (!path) return;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> buf(RecoveryCodeInput::kMaxFileBytes);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full or the
  // file ends. An error leaves the editor as it was.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      ::close(fd);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) return;
  // At most 8192 bytes give at most 8192 characters, so the limit never cuts a loaded file. The
  // change handler refreshes with the old problem still set, hence the second refresh below.
  editor_->setPlainText(RecoveryCodeInput::fromFile(std::span<const uint8_t>(buf.data(), got)));
  problem_.set(std::nullopt);
  refresh();
  editor_->setFocus();
}

void RecoveryCodeEditor::add() {
  // Ctrl-Return gets here even while the Add button is disabled, so the condition is tested again.
  if (!RecoveryCodeInput::canAdd(editor_->toPlainText(), adding_.value())) return;
  // Set before the call, because a target that answers at once lowers it again inside
  // addRecoveryCode().
  adding_.set(true);
  refresh();
  // The weak pointer expires when the dialog is destroyed, so a late answer returns before it
  // touches any member.
  std::weak_ptr<int> life = life_;
  target_.addRecoveryCode(editor_->toPlainText().toStdString(),
                          [this, life](std::optional<std::string> refusal) {
                            if (life.expired()) return;
                            adding_.set(false);
                            if (!refusal) {
                              refresh();
                              if (added_) added_();
                              accept();
                              return;
                            }
                            // The text stays in the editor, ready to be corrected and sent again.
                            problem_.set(std::move(refusal));
                            refresh();
                            editor_->setFocus();
                          });
}

void RecoveryCodeEditor::reject() { QDialog::reject(); }

}  // namespace tivane::ui
