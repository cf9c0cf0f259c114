#include "platform/shell/ui/progress_window.h"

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

namespace {

QString FormatDuration(double seconds) {
    if (seconds < 60)
        return QStringLiteral("残り約 %1 秒").arg(std::max(1, static_cast<int>(seconds + 0.5)));
    if (seconds < 3600)
        return QStringLiteral("残り約 %1 分").arg(static_cast<int>(seconds / 60 + 0.5));
    return QStringLiteral("残り約 %1 時間 %2 分")
        .arg(static_cast<int>(seconds / 3600))
        .arg(static_cast<int>(seconds / 60) % 60);
}

} // namespace

ProgressWindow::ProgressWindow(const QString& targetName, const QString& operation,
                               zip::JobContext& ctx, QWidget* parent, Clock clock)
    : QDialog(parent), ctx_(ctx), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    lastLook_ = clock_();
    lastWaits_ = ctx_.UserWaitCounts();
    lastDone_ = ctx_.BytesDone();
    setObjectName(QStringLiteral("shellProgressWindow"));
    // The title names the target; the lines below say what is done with it.
    setWindowTitle(targetName);
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    operation_ = new QLabel(operation, this);
    operation_->setObjectName(QStringLiteral("operation"));
    currentItem_ = new QLabel(this);
    currentItem_->setObjectName(QStringLiteral("currentItem"));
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
    bar_->setRange(0, 1000);
    cancel_ = new QPushButton(QStringLiteral("キャンセル"), this);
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
    poll_ = new QTimer(this);
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, &ProgressWindow::Refresh);
    poll_->start();
    Refresh();
}

void ProgressWindow::Refresh() {
    const std::uint64_t done = ctx_.BytesDone();
    const std::uint64_t total = ctx_.TotalBytes();
    const std::uint64_t totalItems = ctx_.TotalItems();
    const std::chrono::milliseconds now = clock_();
    const zip::JobContext::UserWaits waits = ctx_.UserWaitCounts();
    // A look that finds a question up, or one that came and went since the last look, counts
    // the time since as waiting, and what was done meanwhile as done in no time it measured.
    if (!waits.Waiting() && waits == lastWaits_ && now > lastLook_) {
        worked_ += now - lastLook_;
        workedBytes_ += done > lastDone_ ? done - lastDone_ : 0;
    }
    lastLook_ = now;
    lastWaits_ = waits;
    lastDone_ = done;

    currentItem_->setText(QString::fromStdString(ctx_.CurrentItem()));
    items_->setText(totalItems ? messages::ItemsProgress(ctx_.ItemsDone(), totalItems) : QString());
    bytes_->setText(QStringLiteral("%1 / %2").arg(FormatBytes(done), FormatBytes(total)));
    bar_->setValue(total ? static_cast<int>(1000.0 * done / total) : 0);
    const double seconds = worked_.count() / 1000.0;
    if (seconds > 0.2 && workedBytes_ > 0) {
        const double rate = workedBytes_ / seconds;
        speed_->setText(QStringLiteral("%1/秒").arg(FormatBytes(static_cast<std::uint64_t>(rate))));
        timeLeft_->setText(total > done ? FormatDuration((total - done) / rate) : QString());
    } else {
        speed_->setText(QString());
        timeLeft_->setText(QString());
    }
}

void ProgressWindow::Cancel() {
    ctx_.RequestCancel();
    cancel_->setEnabled(false);
    operation_->setText(QStringLiteral("キャンセルしています…"));
}

// The window closes when its job has stopped; closing it by hand asks the job to stop.
void ProgressWindow::closeEvent(QCloseEvent* event) {
    if (event->spontaneous()) {
        Cancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ProgressWindow::reject() {
    Cancel();
}

} // namespace shell
