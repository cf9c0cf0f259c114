/*
 * Shows a running job in a dialog that leaves the arithmetic to its ProgressReckoner. A timer
 * calls Refresh, which takes one look through the reckoner and copies the finished lines into the
 * labels and the bar. The cancel button, Escape and a close by the user lead to Cancel, which
 * sends a stop request to the job and leaves the window up. Window and reckoner both refer to the
 * job's context, so the window must be destroyed before it.
 */
#include "platform/shell/ui/qt/progress_window.h"

#include "platform/shell/ui/messages.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace shell {

QString FormatBytes(std::uint64_t bytes) {
    return messages::Size(bytes);
}

// The reckoner takes its first readings as it is constructed, so the Refresh at the end already
// has a starting point to compare with.
ProgressWindow::ProgressWindow(const QString& targetName, const QString& operation,
                               zip::JobContext& ctx, QWidget* parent, Clock clock)
    : QDialog(parent), ctx_(ctx), reckoner_(ctx, std::move(clock)) {
    setObjectName(QStringLiteral("shellProgressWindow"));
    // The title names the target; the lines below say what is done with it.
    setWindowTitle(targetName);
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    operation_ = new QLabel(operation, this);
    operation_->setObjectName(QStringLiteral("operation"));
    currentItem_ = new QLabel(this);
    currentItem_->setObjectName(QStringLiteral("currentItem"));
    // Keeps a file name that contains markup from being rendered as rich text.
    currentItem_->setTextFormat(Qt::PlainText);
    currentItem_->setMinimumWidth(360);
    items_ = new QLabel(this);
    items_->setObjectName(QStringLiteral("items"));
    bytes_ = new QLabel(this);
    bytes_->setObjectName(QStringLiteral("bytes"));
    speed_ = new QLabel(this);
    speed_->setObjectName(QStringLiteral("speed"));
    timeLeft_ = new QLabel(this);
    timeLeft_->setObjectName(QStringLiteral("timeLeft"));
    bar_ = new QProgressBar(this);
    // Matches ProgressLines::permille, which is in thousandths; the two must change together.
    bar_->setRange(0, 1000);
    cancel_ = new QPushButton(messages::CancelButton(), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    layout->addWidget(operation_);
    layout->addWidget(currentItem_);
    layout->addWidget(bar_);
    layout->addWidget(items_);
    layout->addWidget(bytes_);
    auto* row = new QHBoxLayout;
    row->addWidget(speed_);
    row->addStretch();
    row->addWidget(timeLeft_);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &ProgressWindow::Cancel);
    // A child of the window, so the polling ends when the window is destroyed.
    poll_ = new QTimer(this);
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, &ProgressWindow::Refresh);
    poll_->start();
    Refresh();
}

void ProgressWindow::Refresh() {
    // Each look moves the reckoner's last readings forward, so one result serves the whole window.
    // Lines not known yet come back empty and clear their labels.
    const ProgressLines lines = reckoner_.Look();
    currentItem_->setText(lines.currentItem);
    items_->setText(lines.items);
    bytes_->setText(lines.bytes);
    bar_->setValue(lines.permille);
    speed_->setText(lines.speed);
    timeLeft_->setText(lines.timeLeft);
}

// The job stops in its own time; until then Refresh goes on updating the other labels but leaves
// this text alone.
void ProgressWindow::Cancel() {
    ctx_.RequestCancel();
    cancel_->setEnabled(false);
    operation_->setText(messages::Cancelling());
}

// The window closes when its job has stopped; closing it by hand asks the job to stop.
void ProgressWindow::closeEvent(QCloseEvent* event) {
    // A close from the window system becomes a stop request, and the ignored event leaves the
    // window open.
    if (event->spontaneous()) {
        Cancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Escape arrives here; without a call to QDialog::reject the dialog is not hidden.
void ProgressWindow::reject() {
    Cancel();
}

} // namespace shell
