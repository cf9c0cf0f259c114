// The Win32 edition of the toolkit on the system's own windows: the form its description makes,
// the keys its buttons take, the GUI thread's posted tasks and the loop's end, and the rules that
// ask the system (the title's lower-casing, the work folder, the system's error texts). Built with
// the program's resource script, so that the form is made from the real TFORM1 and MAINICON.

#include "platform/core/exceptions.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/gui_thread.h"
#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/rules.h"
#include "platform/toolkit/work_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace {

using core::String;

// Gives the window's text, empty if it has none. The buffer has one unit more than the reported
// length for the terminating NUL, and is then cut to the count really copied, which drops the NUL.
std::wstring WindowText(HWND window) {
    std::wstring text(std::size_t(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(std::size_t(::GetWindowTextW(window, text.data(), int(text.size()))));
    return text;
}

std::wstring ClassOf(HWND window) {
    // Zeroed first, so a failed call gives an empty name; a name longer than 63 units would be
    // cut.
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return name;
}

// What the application reports, instead of a box a user would have to close.
struct RecordingBoxes : toolkit::MessageBoxes {
    // One entry per box shown, as "caption|text|error" or "caption|text|none", in the order shown.
    std::vector<std::string> texts;
    void Show(toolkit::TWinControl*, const String& caption, const String& text,
              toolkit::BoxIcon icon) override {
        texts.push_back(caption.toStdString() + "|" + text.toStdString() +
                        (icon == toolkit::BoxIcon::Error ? "|error" : "|none"));
    }
};

// Gives each case its own application, with the recording boxes in place before the body runs, so
// an error reported there lands in texts and no box blocks the run.
class Win32Toolkit : public ::testing::Test {
protected:
    void SetUp() override {
        int argc = 1;
        // Static, so that the pointers handed to the application stay valid after SetUp returns.
        static char name[] = "tst_win32_toolkit";
        static char* argv[] = {name, nullptr};
        application_ =
            std::make_unique<toolkit::TApplication>(argc, argv, String("C:\\Apps\\ZIPTOOL.EXE"));
        application_->Initialize();
        application_->SetBoxes(boxes_);
    }
    void TearDown() override {
        // The application goes before the queue is emptied, so messages posted during its
        // destruction are removed too.
        application_.reset();
        // What this case's loop left (a quit message) must not end the next one's.
        MSG msg;
        // A null window and no filter take every message of this thread, WM_QUIT included; they
        // are thrown away without being dispatched.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // CreateForm sets the pointer through its reference parameter. The cases use the form while
    // the application lives and do not delete it.
    toolkit::TForm* MakeForm() {
        toolkit::TForm* form = nullptr;
        application_->CreateForm(form, "TFORM1");
        return form;
    }

    std::shared_ptr<RecordingBoxes> boxes_ = std::make_shared<RecordingBoxes>();
    std::unique_ptr<toolkit::TApplication> application_;
};

TEST_F(Win32Toolkit, TheFormIsWhatItsDescriptionHolds) {
    toolkit::TForm* form = MakeForm();
    const HWND window = form->Handle();
    // Fatal on failure, because everything below asks this window.
    ASSERT_TRUE(window);
    EXPECT_FALSE(::IsWindowVisible(window)) << "made hidden; Run shows it";
    EXPECT_EQ(form->Caption().toStdString(), "Form1");
    EXPECT_EQ(ClassOf(window), L"TForm1");

    RECT client;
    ::GetClientRect(window, &client);
    // The size is that of the client area, so the width of the frame, which depends on the
    // system's settings, does not enter into it.
    EXPECT_EQ(client.right - client.left, 334);
    EXPECT_EQ(client.bottom - client.top, 132);

    // A sizeable frame with the system menu and the close box alone.
    const LONG style = ::GetWindowLongW(window, GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    // A window class may hold a system colour in place of a brush, given as its index plus one so
    // that index 0 is not taken for no brush.
    EXPECT_EQ(::GetClassLongPtrW(window, GCLP_HBRBACKGROUND), ULONG_PTR(COLOR_BTNFACE + 1));
    EXPECT_TRUE(::GetClassLongPtrW(window, GCLP_HICON)) << "MAINICON";

    // The buttons, in tab order, which is their window order.
    struct Expected {
        const char* name;
        const wchar_t* caption;
        // In the form's client coordinates, as left, top, right, bottom: 101 to 221 and 28 to 53
        // make a button 120 wide and 25 high.
        RECT rect;
    };
    const Expected expected[] = {
        {"Button1", L"選択ファイルZIP圧縮", {101, 28, 221, 53}},
        {"Button2", L"フォルダZIP圧縮", {101, 54, 221, 79}},
        {"Button3", L"ZIP解凍", {101, 80, 221, 105}},
    };
    // Starts at the topmost child; each round then moves to the next window in the order, so the
    // table must list the buttons in that same order.
    HWND child = ::GetWindow(window, GW_CHILD);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        toolkit::TButton* button = form->Component<toolkit::TButton>(e.name);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->Handle(), child);
        EXPECT_EQ(ClassOf(child), L"Button");
        EXPECT_EQ(WindowText(child), e.caption);
        const LONG buttonStyle = ::GetWindowLongW(child, GWL_STYLE);
        // BS_PUSHBUTTON is 0 and cannot be tested as a bit, so the type bits are masked out and
        // compared.
        EXPECT_EQ(buttonStyle & BS_TYPEMASK, BS_PUSHBUTTON);
        EXPECT_TRUE(buttonStyle & WS_TABSTOP);
        EXPECT_TRUE(buttonStyle & WS_VISIBLE);
        // GetWindowRect gives screen coordinates; the rectangle is then mapped as two points into
        // the form's client area, where the expected values are measured.
        RECT r;
        ::GetWindowRect(child, &r);
        ::MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, e.rect.left);
        EXPECT_EQ(r.top, e.rect.top);
        EXPECT_EQ(r.right, e.rect.right);
        EXPECT_EQ(r.bottom, e.rect.bottom);
        // The window's font: Tahoma, 11 pixels high.
        LOGFONTW font{};
        ::GetObjectW(HFONT(::SendMessageW(child, WM_GETFONT, 0, 0)), sizeof font, &font);
        // A negative height is that of the characters, without the internal leading; a positive
        // one would be that of the cell.
        EXPECT_EQ(font.lfHeight, -11);
        EXPECT_STREQ(font.lfFaceName, L"Tahoma");
        child = ::GetWindow(child, GW_HWNDNEXT);
    }
    // Three steps past three buttons must reach the end of the child windows.
    EXPECT_FALSE(child) << "no other control";
    EXPECT_TRUE(form->Component<toolkit::TOpenDialog>("OpenDialog1"));
    // A component that exists under the name but is of another type gives null, just as an unknown
    // name does.
    EXPECT_FALSE(form->Component<toolkit::TButton>("OpenDialog1"));
    EXPECT_FALSE(form->Component<toolkit::TButton>("Button4"));
}

TEST_F(Win32Toolkit, TheFirstShowCentresTheOuterFrameOnTheWholePrimaryScreen) {
    toolkit::TForm* form = MakeForm();
    // Called directly, without Run, so the position can be measured with no message loop.
    form->PlaceForFirstShow();
    RECT outer;
    ::GetWindowRect(form->Handle(), &outer);
    const int width = outer.right - outer.left, height = outer.bottom - outer.top;
    // SM_CXSCREEN covers the full primary screen, taskbar included, not the work area. On a screen
    // 1920 wide, a frame of 350 would start at 785.
    EXPECT_EQ(outer.left, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    EXPECT_EQ(outer.top, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2);
}

TEST_F(Win32Toolkit, EnterClicksTheButtonThatHasTheKeysAndAClickRunsItsHandler) {
    toolkit::TForm* form = MakeForm();
    std::vector<std::string> clicked;
    // The name is captured by value, since the loop variable changes, and each handler also checks
    // that the sender is its own button.
    for (const char* name : {"Button1", "Button2", "Button3"})
        form->Component<toolkit::TButton>(name)->OnClick = [&clicked, name](toolkit::TObject* s) {
            EXPECT_EQ(static_cast<toolkit::TButton*>(s)->Name, name);
            clicked.push_back(name);
        };
    toolkit::TButton* button2 = form->Component<toolkit::TButton>("Button2");
    // The message is made by hand with Button2's window as its target, so no real key press or
    // visible form is needed.
    MSG enter{button2->Handle(), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    // True says the key has been dealt with, so a message loop would not dispatch it as well.
    EXPECT_TRUE(form->PreTranslateMessage(&enter));
    // The button's own notification, as a mouse click or Space gives it.
    ::SendMessageW(form->Handle(), WM_COMMAND,
                   MAKEWPARAM(::GetDlgCtrlID(button2->Handle()), BN_CLICKED),
                   LPARAM(button2->Handle()));
    // Enter on the form itself clicks nothing.
    MSG onForm{form->Handle(), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    form->PreTranslateMessage(&onForm);
    // One entry comes from Enter and one from the notification; a third would mean that Enter on
    // the form had clicked something.
    EXPECT_EQ(clicked, (std::vector<std::string>{"Button2", "Button2"}));
}

TEST_F(Win32Toolkit, AnErrorInAHandlerIsReportedAndTheSilentAbortIsNot) {
    toolkit::TForm* form = MakeForm();
    toolkit::TButton* button1 = form->Component<toolkit::TButton>("Button1");
    button1->OnClick = [](toolkit::TObject*) { throw core::Exception(String("壊れています")); };
    // Click runs the handler before it returns, and the exception must stop inside it: one that
    // got out would fail the case here.
    button1->Click();
    button1->OnClick = [](toolkit::TObject*) { throw core::EAbort(String("silent")); };
    button1->Click();
    // Two throws, one entry: EAbort adds nothing, and the report puts a full stop after the
    // exception's text.
    EXPECT_EQ(boxes_->texts, (std::vector<std::string>{"Ziptool|壊れています.|error"}));
}

TEST_F(Win32Toolkit, TasksPostedFromAnyThreadRunOnTheGuiThreadInTheOrderEachWasPosted) {
    EXPECT_TRUE(toolkit::OnGuiThread());
    constexpr int kThreads = 4, kTasks = 200;
    // One list per posting thread. The lists and ran need no lock, because the tasks that write
    // them run on the GUI thread alone; offGuiThread is atomic because it counts exactly the runs
    // that break this rule.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offGuiThread = 0;
    int ran = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            EXPECT_FALSE(toolkit::OnGuiThread());
            for (int i = 0; i < kTasks; ++i)
                toolkit::PostToGuiThread([&, t, i] {
                    if (!toolkit::OnGuiThread())
                        ++offGuiThread;
                    seen[std::size_t(t)].push_back(i);
                    ++ran;
                });
        });
    // No messages are handled while this thread waits here, so posting must not wait for its task
    // to run, or the join would never end.
    for (auto& thread : threads)
        thread.join();
    // The tasks hold references to locals of this case, so all 800 must have run before it goes
    // on.
    toolkit::ProcessMessagesUntil([&] { return ran == kThreads * kTasks; });
    EXPECT_EQ(offGuiThread, 0);
    // The order is checked within each posting thread only; how the four threads' tasks mix is
    // left open.
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), std::size_t(kTasks));
        for (int i = 0; i < kTasks; ++i)
            EXPECT_EQ(s[std::size_t(i)], i);
    }
    // An error in a task goes to the report; the tasks after it still run.
    bool after = false;
    toolkit::PostToGuiThread([] { throw core::Exception(String("task")); });
    toolkit::PostToGuiThread([&] { after = true; });
    toolkit::ProcessMessagesUntil([&] { return after; });
    EXPECT_EQ(boxes_->texts, (std::vector<std::string>{"Ziptool|task.|error"}));
}

TEST_F(Win32Toolkit, AKeeperHoldsTheLoopOpenAfterTheLastFormClosed) {
    toolkit::TForm* form = MakeForm();
    // Looks for a quit message without removing it, so that asking does not change what a later
    // call sees.
    auto quitPosted = [] {
        MSG msg;
        return ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
    };
    // Has to exist before the form closes, as it is what holds the quit message back; its
    // destruction then lets it through.
    auto keeper = std::make_unique<toolkit::LoopKeeper>();
    ::SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(form->IsOpen());
    EXPECT_FALSE(quitPosted());
    keeper.reset();
    EXPECT_TRUE(quitPosted());
}

TEST_F(Win32Toolkit, ClosingTheLastFormEndsTheLoop) {
    toolkit::TForm* form = MakeForm();
    bool posted = false;
    // The task waits in the queue until Run handles messages, so the close request comes from
    // inside the running loop. If closing did not end the loop, Run would not return.
    toolkit::PostToGuiThread([&] {
        posted = true;
        ::PostMessageW(form->Handle(), WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(application_->Run(), 0);
    EXPECT_TRUE(posted);
    EXPECT_FALSE(form->IsOpen());
}

// The suite's name differs from the fixture's because GoogleTest does not allow TEST and TEST_F in
// one suite.
TEST(Win32Toolkit_, APostAfterTheApplicationEndedIsDropped) {
    bool ran = false;
    {
        int argc = 0;
        toolkit::TApplication application(argc, nullptr, String("C:\\P\\Project1.exe"));
    }
    toolkit::PostToGuiThread([&] { ran = true; });
    MSG msg;
    // Whatever is queued is dispatched, not just removed, so a task that had been kept would get
    // its chance to run and be noticed.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        ::DispatchMessageW(&msg);
    EXPECT_FALSE(ran);
}

TEST(Win32Rules, TheTitleIsLowerCasedBySystemAndTheWorkFolderLiesBesideTheProgram) {
    struct Case {
        const char* exe;
        const char* title;
    };
    // The title ends at the first dot, so "zip.tool.exe" gives "zip". Its first character is kept
    // as it is and the rest is lower-cased, beyond ASCII too, as the Ä and fullwidth rows show.
    const Case cases[] = {
        {"C:\\Tools\\ZIPTOOL.EXE", "Ziptool"}, {"C:\\Tools\\zip.tool.exe", "zip"},
        {"C:\\Tools\\ÄRGER.EXE", "Ärger"},     {"C:\\Tools\\ＺＩＰ圧縮.EXE", "Ｚｉｐ圧縮"},
        {"C:\\Tools\\NODOT", "Nodot"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolkit::ApplicationTitle(String(c.exe)).toStdString(), c.title) << c.exe;
    EXPECT_EQ(toolkit::WorkFolder(String("C:\\データ\\Project1.exe")).toStdString(),
              "C:\\データ\\TEMP\\");
}

TEST(Win32Rules, ErrorNumbersGetTheSystemsTextForTheirWindowsError) {
    wchar_t expected[512] = {};
    // The expected text is asked of the system itself, so the case holds in any display language.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         ERROR_ACCESS_DENIED, 0, expected, 512, nullptr);
    std::wstring text(expected, length);
    // System messages end in a line break, which the text under test must not have.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    // Without this, a failed FormatMessageW would leave an empty text to compare against.
    ASSERT_FALSE(text.empty());
    // EACCES must map to ERROR_ACCESS_DENIED. wchar_t is a UTF-16 unit on Windows, so copying unit
    // by unit keeps the text whole.
    EXPECT_EQ(core::SystemErrorMessage(EACCES).toStdU16String(),
              std::u16string(text.begin(), text.end()));
    EXPECT_FALSE(core::SystemErrorMessage(EBADF).isEmpty());
}

} // namespace
