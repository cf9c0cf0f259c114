// The one way work reaches the GUI thread on Qt: tasks posted from a worker run on the GUI
// thread, in order, only once the loop runs again; the loop runs until the caller's condition
// holds; a keeper holds the program after its last window has closed.

#include "platform/toolkit/gui_thread.h"
#include "test_main.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class GuiThreadTest : public QObject {
    Q_OBJECT

private slots:
    void postedTasksRunOnTheGuiThreadInOrder() {
        QVERIFY(toolkit::OnGuiThread());
        constexpr int kTasks = 200;
        std::vector<int> order;
        std::atomic<int> onGui{0};
        std::atomic<bool> workerOnGui{true};
        std::thread worker([&] {
            workerOnGui = toolkit::OnGuiThread();
            for (int i = 0; i < kTasks; ++i)
                toolkit::PostToGuiThread([&order, &onGui, i] {
                    order.push_back(i);
                    onGui += toolkit::OnGuiThread() ? 1 : 0;
                });
        });
        worker.join();
        QVERIFY(!workerOnGui);
        QVERIFY(order.empty()); // nothing runs before the loop does
        toolkit::ProcessMessagesUntil([&] { return order.size() == kTasks; });
        QCOMPARE(int(order.size()), kTasks);
        for (int i = 0; i < kTasks; ++i)
            QCOMPARE(order[std::size_t(i)], i);
        QCOMPARE(onGui.load(), kTasks);

        // Posted from the GUI thread itself: after what runs now has returned.
        bool ran = false;
        toolkit::PostToGuiThread([&] { ran = true; });
        QVERIFY(!ran);
        toolkit::ProcessMessagesUntil([&] { return ran; });
    }

    // Once the last window has closed, the loop goes on only while a keeper lives: a task that
    // posts itself on and on, a good many turns of the loop after the close, runs to its end only
    // where one holds the loop, and lets the keeper go then, which ends the loop.
    void keeperHoldsTheLoopAfterTheLastWindowCloses_data() {
        QTest::addColumn<bool>("kept");
        QTest::newRow("kept") << true;
        QTest::newRow("not kept") << false;
    }
    void keeperHoldsTheLoopAfterTheLastWindowCloses() {
        QFETCH(bool, kept);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto keeper = kept ? std::make_unique<toolkit::LoopKeeper>() : nullptr;
        int turns = 0;
        std::function<void()> turn = [&] {
            if (++turns < 100) {
                toolkit::PostToGuiThread(turn);
                return;
            }
            keeper.reset(); // the last keeper gone and no window open: the loop ends
        };
        QTimer::singleShot(0, &window, [&] {
            window.close();
            toolkit::PostToGuiThread(turn);
        });
        QTimer watchdog;
        QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        watchdog.start(10000);
        QCOMPARE(QApplication::exec(), 0);
        const int turnsInTheLoop = turns;
        toolkit::ProcessMessagesUntil([&] { return turns == 100; }); // what was left for later
        if (kept)
            QCOMPARE(turnsInTheLoop, 100);
        else
            QVERIFY2(turnsInTheLoop < 100, qPrintable(QString::number(turnsInTheLoop)));
    }
};

PROJECT1_TEST_MAIN(GuiThreadTest, "/opt/Project1/Project1")
#include "tst_gui_thread.moc"
