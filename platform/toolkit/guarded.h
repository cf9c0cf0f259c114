#pragma once
// Wraps an event handler so that no error ever crosses Qt's event loop: whatever it throws goes
// to the application's HandleException, and the loop goes on. Use it for every connection to a
// handler of the program's own, e.g.
//   connect(Button1, &QPushButton::clicked, this, toolkit::Guarded([this] { Button1Click(Button1);
//   }));

#include "platform/toolkit/application.h"

#include <utility>

namespace toolkit {

template <class Handler> auto Guarded(Handler handler) {
    return [handler = std::move(handler)]() noexcept {
        try {
            handler();
        } catch (...) {
            if (Application)
                Application->HandleException(std::current_exception());
        }
    };
}

} // namespace toolkit
