#pragma once
// The Win32 edition's components (see platform/toolkit/controls.h): classes over window handles.
// The form is a top-level window built from its description; its buttons are BS_PUSHBUTTON
// children in tab order. No Windows header is included here: a handle is the system's pointer
// type, declared as windows.h declares it.

#include "platform/core/string.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct HWND__;
struct HFONT__;

namespace toolkit {

struct ObjectDescription;

class TObject {
public:
    TObject() = default;
    virtual ~TObject();
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;

    // The name the description gave it ("Button1"); empty for an object made by code.
    std::string Name;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A control with a window of its own.
class TWinControl : public TObject {
public:
    ~TWinControl() override;
    HWND__* Handle() const noexcept { return handle_; }

protected:
    friend class TForm; // which lets go of its children's handles when its window goes
    HWND__* handle_ = nullptr;
};

class TForm;

class TButton : public TWinControl {
public:
    // Made by its form from the description; its window is a child of the form's.
    TButton(TForm& form, const ObjectDescription& description, int id);

    core::String Caption() const;
    // Run on a click (mouse, Space, Enter on the focused button), through the application's
    // guard, so that an error goes to HandleException.
    TNotifyEvent OnClick;
    void SetFocus();

    // The click itself, as the form runs it on the button's notification.
    void Click();

    int Id() const noexcept { return id_; }

private:
    int id_;
};

class TForm : public TWinControl {
public:
    // Builds the form and its components from the description resource of that name (see
    // form_description.h); the native window is made at once, hidden.
    explicit TForm(const char* resourceName);
    ~TForm() override;

    // The component of that name, made from the description; null when there is none of that
    // class.
    template <class T> T* Component(const char* name) const {
        for (const auto& component : components_)
            if (component->Name == name)
                if (auto* found = dynamic_cast<T*>(component.get()))
                    return found;
        return nullptr;
    }

    core::String Caption() const;
    // Paints what is invalid now, synchronously, the buttons too.
    void Update();
    void Show();

    // Puts the centre of the outer rectangle on the centre of the whole primary screen (not its
    // work area), where the description asks for a centred form; else at its Left and Top.
    void PlaceForFirstShow();
    // Shows the form in the state the program was started with.
    void ShowAsStarted();

    // The window's own messages; the application's message loop also asks the form first about
    // keys meant for its controls (Tab between them, Enter on a button).
    bool PreTranslateMessage(void* msg);
    std::intptr_t HandleMessage(HWND__* window, unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam);

    // True until the window was destroyed (closed).
    bool IsOpen() const noexcept;

private:
    void Build(const ObjectDescription& description);
    TButton* ButtonOf(HWND__* window) const;
    TButton* ButtonById(int id) const;

    std::vector<std::unique_ptr<TObject>> components_;
    std::vector<TButton*> buttons_; // in tab order
    HFONT__* font_ = nullptr;
    HWND__* lastFocus_ = nullptr;
    bool centred_ = false;
    int left_ = 0;
    int top_ = 0;
};

} // namespace toolkit
