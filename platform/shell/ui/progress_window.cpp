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
                               zip::JobContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx) {
    setObjectName(QStringLiteral("shellProgressWindow"));
    setWindowTitle(targetName);
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    auto* target = new QLabel(targetName, this);
    target->setObjectName(QStringLiteral("target"));
    operation_ = new QLabel(operation, this);
    operation_->setObjectName(QStringLiteral("operation"));
    currentItem_ = new QLabel(this);
    currentItem_->setObjectName(QStringLiteral("currentItem"));
    currentItem_->setTextFormat(Qt::PlainText);
    currentItem_->setMinimumWidth(360);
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
    layout->addWidget(target);
    layout->addWidget(operation_);
    layout->addWidget(currentItem_);
    layout->addWidget(bar_);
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
    elapsed_.start();
    Refresh();
}

void ProgressWindow::Refresh() {
    const std::uint64_t done = ctx_.BytesDone();
    const std::uint64_t total = ctx_.TotalBytes();
    currentItem_->setText(QString::fromStdString(ctx_.CurrentItem()));
    bytes_->setText(QStringLiteral("%1 / %2").arg(FormatBytes(done), FormatBytes(total)));
    bar_->setValue(total ? static_cast<int>(1000.0 * done / total) : 0);
    const double seconds = elapsed_.elapsed() / 1000.0;
    if (seconds > 0.2 && done > 0) {
        const double rate = done / seconds;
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
