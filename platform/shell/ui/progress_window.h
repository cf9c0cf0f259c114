#pragma once
// The window that shows a running job: what it does, the current file, bytes done of the total,
// speed, time left, and キャンセル. It polls the job's counters on the GUI thread; the worker never
// touches it.

#include "zip/job_context.h"

#include <QDialog>
#include <QElapsedTimer>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace shell {

class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    // operation: "圧縮しています…" or "展開しています…"
    ProgressWindow(const QString& targetName, const QString& operation, zip::JobContext& ctx,
                   QWidget* parent = nullptr);

    // Reads the counters again (also done by its own timer).
    void Refresh();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Cancel();

    zip::JobContext& ctx_;
    QElapsedTimer elapsed_;
    QLabel* operation_;
    QLabel* currentItem_;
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
