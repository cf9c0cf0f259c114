// The job's windows and boxes drawn with Qt's widgets.
#include "platform/shell/ui/drawing.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/qt/password_dialog.h"
#include "platform/shell/ui/qt/progress_window.h"

#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace shell {

namespace {

class QtJobWindows : public JobWindows {
public:
    QtJobWindows(const QString& targetName, const QString& operation, zip::JobContext& ctx) {
        showTimer_.setSingleShot(true);
        QObject::connect(&showTimer_, &QTimer::timeout, [this, targetName, operation, &ctx] {
            window_ = new ProgressWindow(targetName, operation, ctx);
            // A question already up keeps the keyboard and stays in front: the user may be
            // typing.
            QPointer<QDialog> question = question_;
            window_->setAttribute(Qt::WA_ShowWithoutActivating, bool(question));
            window_->show();
            if (question) {
                question->raise();
                question->activateWindow();
            }
        });
        showTimer_.start(500);
    }

    ~QtJobWindows() override {
        showTimer_.stop();
        // At once, not later: the window's timer reads the job's context. A question it holds
        // goes with it.
        delete window_.data();
    }

    void AskPassword(const QString& archiveName, bool retry, std::function<bool()> withdrawn,
                     std::function<void(std::optional<QString>)> answered) override {
        question_ = AskPasswordDialog(window_.data(), archiveName, retry, std::move(withdrawn),
                                      std::move(answered));
    }

private:
    QTimer showTimer_;
    QPointer<ProgressWindow> window_;
    QPointer<QDialog> question_; // the password question while it is up
};

QMessageBox::Icon IconOf(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error:
        return QMessageBox::Critical;
    case BoxIcon::Information:
        return QMessageBox::Information;
    case BoxIcon::Warning:
        return QMessageBox::Warning;
    }
    return QMessageBox::NoIcon;
}

} // namespace

std::unique_ptr<JobWindows> MakeJobWindows(const QString& targetName, const QString& operation,
                                           zip::JobContext& ctx) {
    return std::make_unique<QtJobWindows>(targetName, operation, ctx);
}

void ShowBox(BoxIcon icon, const char* objectName, const BoxContentMaker& content) {
    // The shell's boxes speak for the shell, whichever application runs its jobs.
    auto* box = new QMessageBox(IconOf(icon), messages::DefaultTitle(), QString());
    box->setObjectName(QString::fromLatin1(objectName));
    box->setTextFormat(Qt::PlainText); // names are never markup
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A box is at most half the screen wide (500 pixels at most) before its lines wrap; a name
    // has nowhere to wrap, so it is elided to what is left of that beside the icon.
    const QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 800;
    const int nameWidth = std::max(160, std::min(screenWidth / 2, 500) - 120);
    const QFontMetrics metrics = box->fontMetrics();
    const BoxContent shown = content(
        [&metrics](const QString& text) { return metrics.horizontalAdvance(text); }, nameWidth);
    box->setText(shown.text);
    if (!shown.details.isEmpty())
        box->setDetailedText(shown.details);
    box->show();
}

} // namespace shell
