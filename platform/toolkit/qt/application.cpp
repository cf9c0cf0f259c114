// The application object on Qt: the QApplication with Qt's catalogue, the fixed-pixel display, the
// icon, the forms it owns, and the main form centred by its frame once a window manager framed it.
#include "platform/toolkit/application.h"

#include "platform/toolkit/qt/application.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMargins>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

namespace toolkit {

void UseFixedPixelDisplay() {
    for (const char* name :
         {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
          "QT_ENABLE_HIGHDPI_SCALING", "QT_USE_PHYSICAL_DPI"})
        qunsetenv(name);
    // Qt 6 has no attribute for this any more; the variable is read when the application is made.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
}

std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>();
    // Tries each of the locale's UI languages in turn (ja-JP, then ja), as Qt's own tools do.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    return translator;
}

QIcon LoadMainIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256}) {
        const QString file = QStringLiteral(":/icons/mainicon-%1.png").arg(size);
        if (QFile::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    return icon;
}

struct TApplication::Native {
    std::unique_ptr<QApplication> qt;
    std::unique_ptr<QTranslator> translations;
};

TApplication::TApplication(int& argc, char** argv, std::optional<QString> exeName)
    : native_(std::make_unique<Native>()) {
    UseFixedPixelDisplay();
    native_->qt = std::make_unique<QApplication>(argc, argv);
    // Before any widget exists: a dialog takes its texts when it is made.
    native_->translations = InstallQtTranslations(QLocale::system());
    Begin(exeName ? *exeName : QCoreApplication::applicationFilePath());
    QApplication::setWindowIcon(LoadMainIcon());
    Application = this;
}

TApplication::~TApplication() {
    mainForm_ = nullptr;
    while (!forms_.empty())
        forms_.pop_back();
    End();
    native_->translations.reset();
    native_->qt.reset();
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
    form->winId(); // the native window exists from now on, hidden
    if (!mainForm_)
        mainForm_ = form.get();
    forms_.push_back(std::move(form));
}

void TApplication::ShowMainFormCentred() {
    QWidget* form = mainForm_;
    // For a window, move() places the outer frame's top-left corner.
    auto centredPosition = [form] {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QSize outer = form->frameGeometry().size();
        return QPoint(screen.x() + (screen.width() - outer.width()) / 2,
                      screen.y() + (screen.height() - outer.height()) / 2);
    };
    form->move(centredPosition());
    form->show();
    if (!form->windowHandle() || !form->windowHandle()->frameMargins().isNull())
        return;
    // Under a window manager the frame is known only once the window has been framed, and its
    // size may settle in steps: keep the frame centred until it has stayed so for a moment,
    // without holding up the message loop.
    auto* poll = new QTimer(form);
    QObject::connect(
        poll, &QTimer::timeout, form,
        [form, poll, centredPosition, ticks = 0, settled = 0, margins = QMargins()]() mutable {
            const bool framed =
                form->windowHandle() && !form->windowHandle()->frameMargins().isNull();
            if (framed) {
                // A window manager may change the frame more than once, and a slow
                // start sees the later change late: settled means the frame has
                // kept its margins and its place for half a second.
                const QMargins now = form->windowHandle()->frameMargins();
                const QPoint wanted = centredPosition();
                if (now != margins || form->frameGeometry().topLeft() != wanted) {
                    margins = now;
                    form->move(wanted);
                    settled = 0;
                } else {
                    ++settled;
                }
            }
            if (settled >= 25 || ++ticks >= 500) {
                poll->stop();
                poll->deleteLater();
            }
        });
    poll->start(20);
}

int TApplication::Run() {
    if (mainForm_) {
        ShowMainFormCentred();
        QApplication::exec();
    }
    return 0;
}

} // namespace toolkit
