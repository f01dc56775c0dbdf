/*
 * Builds a dialog around a text box, two buttons and a line for a failure, and runs the sending of
 * what was typed. Each edit is cut to the limit, stored in the model and followed by refresh(),
 * which derives the state of the controls from sending_ and problem_. send() sets sending_, which
 * freezes the box and blocks leaving until the model's callback either closes the dialog or shows
 * the reason and unlocks it.
 */
#include "TivaneUI/feedback_editor.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "TivaneKit/feedback_report.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::L10n;
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

FeedbackEditor::FeedbackEditor(FeedbackModel& model, std::function<void()> sent, QWidget* parent)
    : QDialog(parent), model_(model), sent_(std::move(sent)) {
  setFixedWidth(440);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(14);
  auto* title = new QLabel(q(L10n::tr("Send feedback")), this);
  title->setFont(ui::font(TextStyle::headline));
  v->addWidget(title);
  box_ = new QPlainTextEdit(q(model_.feedbackDraft()), this);
  box_->setAccessibleName(q(L10n::tr("Send feedback")));
  box_->setPlaceholderText(q(L10n::tr("Tell us what went wrong or what we could do better.")));
  // Room for six lines plus 12, rounded up to whole pixels: a line spacing of 16.5 gives 99 + 12 =
  // 111.
  box_->setFixedHeight(
      static_cast<int>(std::ceil(6 * QFontMetricsF(box_->font()).lineSpacing() + 12)));
  v->addWidget(box_);
  auto* note = new QLabel(
      q(L10n::tr("A diagnostic report is sent too: app version, system, recent connection steps, "
                 "settings and network type.")),
      this);
  note->setWordWrap(true);
  v->addWidget(note);
  const ProblemLine problemLine = makeProblemLine(this, true);
  problemLabel_ = problemLine.text;
  problemSymbol_ = problemLine.symbol;
  v->addWidget(problemLine.row);
  auto* row = new QHBoxLayout();
  row->addStretch();
  cancel_ = new QPushButton(q(L10n::tr("Cancel")), this);
  cancel_->setAutoDefault(false);
  send_ = new QPushButton(q(L10n::tr("Send")), this);
  send_->setAutoDefault(false);  // Return is a line break in the box
  row->addWidget(cancel_);
  row->addWidget(send_);
  v->addLayout(row);
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  QObject::connect(shortcut, &QShortcut::activated, this, [this] { send(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(send_, &QPushButton::clicked, this, [this] { send(); });
  QObject::connect(box_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string typed = box_->toPlainText().toStdString();
    const std::string kept = kit::FeedbackReport::limited(typed);
    if (kept != typed) {
      // setPlainText() would emit textChanged and enter this handler again, so the box's signals
      // are held back meanwhile. It also resets the cursor to the start, hence the move to the
      // end.
      const QSignalBlocker block(box_);
      box_->setPlainText(q(kept));
      box_->moveCursor(QTextCursor::End);
    }
    model_.setFeedbackDraft(kept);
    refresh();
  });
  refresh();
}

bool FeedbackEditor::canSend() const {
  if (sending_) return false;
  return kit::FeedbackReport::utf16Length(kit::FeedbackReport::normalisedMessage(
             box_->toPlainText().toStdString())) <= kit::FeedbackReport::kMaximumLength;
}

void FeedbackEditor::refresh() {
  box_->setReadOnly(sending_);
  cancel_->setEnabled(!sending_);
  send_->setText(q(sending_ ? L10n::tr("Sending…") : L10n::tr("Send")));
  send_->setEnabled(canSend());
  // A space instead of an empty text keeps the label one line high while there is no problem.
  problemLabel_->setText(q(problem_.value_or(" ")));
  problemSymbol_->setVisible(problem_.has_value());
}

void FeedbackEditor::send() {
  // The shortcut stays active while the button is disabled, so the condition is tested again here.
  if (!canSend()) return;
  sending_ = true;
  problem_.reset();
  refresh();
  std::weak_ptr<int> life = life_;
  model_.sendFeedback(box_->toPlainText().toStdString(),
                      [this, life](std::optional<std::string> problem) {
                        // The answer may come after the dialog is destroyed. life_ dies with it,
                        // so an expired pointer means that `this` must not be touched.
                        if (life.expired()) return;
                        sending_ = false;
                        if (!problem) {
                          refresh();
                          if (sent_) sent_();
                          accept();
                          return;
                        }
                        problem_ = std::move(problem);
                        refresh();
                        box_->setFocus();
                      });
}

// Escape and the window's close button also end up here, so a running send keeps the dialog open.
void FeedbackEditor::reject() {
  if (sending_) return;
  QDialog::reject();
}

}  // namespace tivane::ui
