#pragma once
// The window that shows a running job: what it does, the file being written, files and bytes
// done of the total, speed, time left, and キャンセル. It polls the job's counters on the GUI
// thread; the worker never touches it.

#include "zip/job_context.h"

#include <QDialog>
#include <chrono>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace shell {

class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    // A monotonic clock; speed and time left are reckoned on it.
    using Clock = std::function<std::chrono::milliseconds()>;

    // operation: "圧縮しています…" or "展開しています…". No clock: the system's steady one.
    ProgressWindow(const QString& targetName, const QString& operation, zip::JobContext& ctx,
                   QWidget* parent = nullptr, Clock clock = {});

    // Reads the counters again (also done by its own timer).
    void Refresh();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Cancel();

    zip::JobContext& ctx_;
    Clock clock_;
    // Work time: the time between two looks at the counters when the job waited for no answer
    // in between, and the bytes done in it; the bytes done before the first look were done in
    // time the window did not see.
    std::chrono::milliseconds lastLook_{};
    std::chrono::milliseconds worked_{};
    std::uint64_t lastDone_ = 0;
    std::uint64_t workedBytes_ = 0;
    zip::JobContext::UserWaits lastWaits_;
    QLabel* operation_;
    QLabel* currentItem_;
    QLabel* items_;
    QLabel* bytes_;
    QLabel* speed_;
    QLabel* timeLeft_;
    QProgressBar* bar_;
    QPushButton* cancel_;
    QTimer* poll_;
};

// "12.3 MB" style sizes, for the window and the tests that read it.
QString FormatBytes(std::uint64_t bytes);

} // namespace shell
