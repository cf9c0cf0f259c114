#pragma once
// Wraps an event handler so that no error ever crosses the system's message loop: whatever it
// throws goes to the application's HandleException, and the loop goes on. The toolkit runs
// every OnClick through it; a handler connected by hand is wrapped the same way, e.g.
//   connect(button, &QPushButton::clicked, this, toolkit::Guarded([this] { Step(); }));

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
