#pragma once
// The window that shows a running job: what it does, the file being written, files and bytes
// done of the total, speed, time left, and キャンセル. It polls the job's counters on the GUI
// thread; the worker never touches it.

#include "platform/shell/ui/progress_lines.h"
#include "zip/job_context.h"

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace shell {

class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    using Clock = ProgressReckoner::Clock;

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
    ProgressReckoner reckoner_;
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
