// The main window as the user meets it: geometry in its own pixels (also when a scale factor is
// set in the environment), frame flags, colour, font, focus and tab order, the icon, the shared
// dialog, the platform services it was given, and Run's first placement and exit code.
// The same suite runs a second time with QT_SCALE_FACTOR=2 and friends set.

#include "app/unit1.h"
#include "platform/toolkit/application.h"
#include "recording_boxes.h"
#include "test_main.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QXmlStreamReader>
#include <QtEndian>

using toolkit::Application;

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void scalingIsOff() {
        for (const char* name :
             {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR"})
            QVERIFY2(qgetenv(name).isEmpty(), name);
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0);
    }

    void geometryCaptionsAndTabOrder() {
        TForm1 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
        QCOMPARE(form.size(), QSize(334, 132));
        QCOMPARE(form.minimumSize(), QSize(0, 0));
        QCOMPARE(form.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        const struct {
            QPushButton* button;
            QRect geometry;
            const char* caption;
        } expected[] = {
            {form.Button1, QRect(101, 28, 120, 25), "選択ファイルZIP圧縮"},
            {form.Button2, QRect(101, 54, 120, 25), "フォルダZIP圧縮"},
            {form.Button3, QRect(101, 80, 120, 25), "ZIP解凍"},
        };
        for (const auto& e : expected) {
            QCOMPARE(e.button->geometry(), e.geometry);
            QCOMPARE(e.button->text(), QString::fromUtf8(e.caption));
            QVERIFY(e.button->isEnabled());
            QVERIFY(!e.button->isDefault() && !e.button->autoDefault());
            QCOMPARE(e.button->focusPolicy(), Qt::StrongFocus);
        }
        QCOMPARE(form.Button1->nextInFocusChain(), form.Button2);
        QCOMPARE(form.Button2->nextInFocusChain(), form.Button3);
        QCOMPARE(form.findChildren<QWidget*>().size(), 3); // no other control

        // Resizing keeps the buttons where they are, measured from the top-left corner.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowHandle()->devicePixelRatio(), 1.0);
        form.resize(600, 400);
        QTRY_COMPARE(form.size(), QSize(600, 400));
        QCOMPARE(form.Button3->geometry(), QRect(101, 80, 120, 25));
    }

    void frameHasSystemMenuAndCloseBoxOnly() {
        TForm1 form;
        QCOMPARE(form.windowFlags(), Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowCloseButtonHint);
        QVERIFY(
            !(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                    Qt::MSWindowsFixedSizeDialogHint)));
    }

    void fontAndColour() {
        TForm1 form;
        QCOMPARE(form.font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(form.font().pixelSize(), 11);
        QCOMPARE(form.Button2->font().pixelSize(), 11);
        QVERIFY(!form.font().bold() && !form.font().italic());
        QCOMPARE(QApplication::font().pixelSize(), 11); // dialogs and boxes get it too
        QCOMPARE(QFontInfo(form.Button1->font()).pixelSize(), 11);
        // Without Noto CJK the captions render as boxes.
        QVERIFY2(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK JP")),
                 "fonts-noto-cjk is missing");
        // The client area is painted in the button-face colour.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QImage picture = form.grab().toImage();
        QCOMPARE(picture.size(), QSize(334, 132));
        QCOMPARE(picture.pixelColor(5, 5), form.palette().color(QPalette::Button));
        QCOMPARE(picture.pixelColor(330, 128), form.palette().color(QPalette::Button));
    }

    void focusOnButton1ThenTabOrder() {
        TForm1 form;
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(QApplication::focusWidget(), form.Button1);
        QTest::keyClick(&form, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.Button2);
        QTest::keyClick(&form, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.Button3);
        QTest::keyClick(&form, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.Button1);
        QTest::keyClick(&form, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), form.Button3);
    }

    // Enter and Return click the button that has the focus, as Space does; one click for a key
    // held down. The form's own handlers are taken off, so that no command runs.
    void enterClicksTheFocusedButton() {
        TForm1 form;
        for (QPushButton* b : {form.Button1, form.Button2, form.Button3})
            QObject::disconnect(b, nullptr, &form, nullptr);
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        int clicks[3] = {};
        const QPushButton* buttons[] = {form.Button1, form.Button2, form.Button3};
        for (int i = 0; i < 3; ++i)
            connect(buttons[i], &QPushButton::clicked, this, [&clicks, i] { ++clicks[i]; });
        // Keys go where the window system sends them: to the focus.
        const auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(QApplication::focusWidget(), k, modifiers);
        };
        key(Qt::Key_Return);
        key(Qt::Key_Tab);
        key(Qt::Key_Enter, Qt::KeypadModifier);
        key(Qt::Key_Tab);
        key(Qt::Key_Space);
        QCOMPARE(QApplication::focusWidget(), form.Button3);
        QTest::sendKeyEvent(QTest::KeyAction::Press, form.Button3, Qt::Key_Return, '\r', {});
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
        QApplication::sendEvent(form.Button3, &repeat);
        QTest::sendKeyEvent(QTest::KeyAction::Release, form.Button3, Qt::Key_Return, '\r', {});
        QCOMPARE(clicks[0], 1);
        QCOMPARE(clicks[1], 1);
        QCOMPARE(clicks[2], 2); // Space, then Enter held down
        // With a modifier Enter is not a click.
        key(Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(clicks[2], 2);
    }

    // The focus shows from the start, before any Tab, and goes with the focus.
    void focusIsVisible() {
        TForm1 form;
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(QApplication::focusWidget(), form.Button1);
        const QImage focused = form.Button1->grab().toImage();
        form.Button2->setFocus(Qt::MouseFocusReason);
        QCOMPARE(QApplication::focusWidget(), form.Button2);
        const QImage unfocused = form.Button1->grab().toImage();
        QVERIFY(focused != unfocused);
        form.Button1->setFocus(Qt::MouseFocusReason);
        QCOMPARE(form.Button1->grab().toImage(), focused);
    }

    void openDialogStartsWithTheComponentDefaults() {
        TForm1 form;
        QVERIFY(form.OpenDialog1);
        QCOMPARE(form.OpenDialog1->parent(), &form);
        QVERIFY(form.OpenDialog1->Options ==
                (toolkit::TOpenOptions{toolkit::TOpenOption::ofHideReadOnly,
                                       toolkit::TOpenOption::ofEnableSizing}));
        QCOMPARE(form.OpenDialog1->FilterIndex, 1);
        QVERIFY(form.OpenDialog1->InitialDir.isEmpty() && form.OpenDialog1->Filter.isEmpty() &&
                form.OpenDialog1->DefaultExt.isEmpty() && form.OpenDialog1->FileName.isEmpty());
    }

    void servicesDefaultToTheRealOnesAndCanBeReplaced() {
        TForm1 real;
        QVERIFY(real.Services().shellFactory);
        QVERIFY(real.Services().fileSystemObjectFactory);
        QVERIFY(real.Services().fileSystemObjectFactory());
        QCOMPARE(real.Services().messageBoxes, Application->Boxes());
        QCOMPARE(real.Services().exeName, Application->ExeName());

        auto boxes = std::make_shared<RecordingBoxes>();
        TForm1 replaced(TForm1Services{{}, {}, boxes, QStringLiteral("/tmp/x/Project1"), {}});
        QCOMPARE(replaced.Services().messageBoxes, std::shared_ptr<toolkit::MessageBoxes>(boxes));
        QCOMPARE(replaced.Services().exeName, QStringLiteral("/tmp/x/Project1"));
    }

    // MAINICON: five images, 256 as PNG and 48, 32, 24, 16 as 32-bit DIBs; the application's
    // icon, which the main window shows as it has none of its own.
    void mainIcon() {
        QFile ico(QStringLiteral(":/MAINICON.ico"));
        QVERIFY(ico.open(QIODevice::ReadOnly));
        const QByteArray data = ico.readAll();
        auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(data.constData() + at); };
        auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(data.constData() + at); };
        QCOMPARE(u16(0), quint16(0));
        QCOMPARE(u16(2), quint16(1));
        QCOMPARE(u16(4), quint16(5));
        const int sizes[] = {256, 48, 32, 24, 16};
        for (int i = 0; i < 5; ++i) {
            const qsizetype entry = 6 + 16 * i;
            QCOMPARE(int(quint8(data[entry])) == 0 ? 256 : int(quint8(data[entry])), sizes[i]);
            QCOMPARE(u16(entry + 6), quint16(32));
            const quint32 offset = u32(entry + 12);
            QVERIFY(offset + u32(entry + 8) <= quint32(data.size()));
            if (sizes[i] == 256) {
                QVERIFY(data.mid(offset, 8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
            } else {
                QCOMPARE(u32(offset), quint32(40));       // BITMAPINFOHEADER
                QCOMPARE(u16(offset + 14), quint16(32));  // bits per pixel
                QCOMPARE(u32(offset + 16), quint32(0));   // uncompressed
                QCOMPARE(int(u32(offset + 4)), sizes[i]); // width
            }
        }
        const QList<QSize> available = QApplication::windowIcon().availableSizes();
        for (int s : sizes)
            QVERIFY2(available.contains(QSize(s, s)), qPrintable(QString::number(s)));
        TForm1 form;
        QVERIFY(!form.windowIcon().isNull());
    }

    void manifest() {
        QFile file(QStringLiteral(":/Project1.manifest.xml"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QStringList found;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const auto a = xml.attributes();
            if (xml.name() == QLatin1String("assemblyIdentity"))
                found << QStringLiteral("identity %1 %2 %3 %4 %5")
                             .arg(a.value("type"), a.value("name"), a.value("version"),
                                  a.value("publicKeyToken"), a.value("processorArchitecture"));
            else if (xml.name() == QLatin1String("requestedExecutionLevel"))
                found << QStringLiteral("level %1 %2").arg(a.value("level"), a.value("uiAccess"));
            else if (xml.name().contains(QLatin1String("dpi"), Qt::CaseInsensitive) ||
                     xml.name() == QLatin1String("compatibility"))
                found << xml.name().toString();
        }
        QVERIFY(!xml.hasError());
        QCOMPARE(found.size(), 3);
        QVERIFY(found[0].startsWith("identity win32 Project1 ") && found[0].endsWith(" *"));
        QCOMPARE(found[1], QStringLiteral("identity win32 Microsoft.Windows.Common-Controls "
                                          "6.0.0.0 6595b64144ccf1df *"));
        QCOMPARE(found[2], QStringLiteral("level asInvoker false"));
    }

    // Last: Run shows the main form made by CreateForm centred by its outer frame on the whole
    // primary screen, with Button1 focused, and returns 0 once the window is closed.
    void runCentresTheMainFormAndEndsWithZero() {
        TForm1* Form1 = nullptr;
        Application->CreateForm(Form1);
        QCOMPARE(Application->MainForm(), Form1);
        QVERIFY(Form1->testAttribute(Qt::WA_WState_Created));
        QVERIFY(!Form1->isVisible());
        QRect frame, screen;
        QWidget* focus = nullptr;
        QTimer::singleShot(50, [&] {
            frame = Form1->frameGeometry();
            screen = QGuiApplication::primaryScreen()->geometry();
            QApplication::setActiveWindow(Form1);
            focus = QApplication::focusWidget();
            Form1->close();
        });
        QCOMPARE(Application->Run(), 0);
        QVERIFY(!frame.isNull());
        QVERIFY2(qAbs(frame.center().x() - screen.center().x()) <= 1 &&
                     qAbs(frame.center().y() - screen.center().y()) <= 1,
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4 on %5x%6")
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(screen.width())
                                .arg(screen.height())));
        QCOMPARE(focus, Form1->Button1);
    }
};

PROJECT1_TEST_MAIN(WindowTest, "/opt/Project1/Project1")
#include "tst_window.moc"
