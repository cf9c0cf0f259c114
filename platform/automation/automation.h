#pragma once
// The automation runtime: apartments, reference-counted objects that report failures by result
// code and describe them, and the checked calls that turn a failure code into an error.

#include "platform/core/exceptions.h"

#include "platform/core/string.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

namespace automation {

using HResult = std::int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult kNotInitialized = static_cast<HResult>(0x800401F0u);
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);
inline constexpr HResult kAbort = static_cast<HResult>(0x80004004u);

inline bool Succeeded(HResult hr) {
    return hr >= 0;
}
inline bool Failed(HResult hr) {
    return hr < 0;
}

// An automation failure: the result code and the description the failing object gave.
class EOleException : public core::Exception {
public:
    EOleException(core::String message, HResult errorCode);
    HResult ErrorCode() const noexcept { return errorCode_; }
    std::shared_ptr<const core::Exception> clone() const override;

private:
    HResult errorCode_;
};

// Base of every automation object. Reference-counted: the object deletes itself with its last
// reference. A failing method records a description, which the checked call raises with.
class AutomationObject {
public:
    AutomationObject() = default;
    AutomationObject(const AutomationObject&) = delete;
    AutomationObject& operator=(const AutomationObject&) = delete;

    void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() const noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    long RefCount() const noexcept { return refs_.load(); }

    // The description of this object's last failure (empty when it gave none).
    core::String ErrorDescription() const { return errorDescription_; }

protected:
    virtual ~AutomationObject() = default;
    // Records the description and hands back the code, for `return Fail(code, text);`.
    HResult Fail(HResult code, core::String description) const {
        errorDescription_ = std::move(description);
        return code;
    }

private:
    mutable std::atomic<long> refs_{0};
    mutable core::String errorDescription_;
};

// Intrusive reference to an automation object; a null reference is an object never yielded.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(T* p) : p_(p) { // NOLINT: implicit, as an interface pointer would be
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U> ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    void reset() noexcept {
        if (auto* p = std::exchange(p_, nullptr))
            p->Release();
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <class T, class... Args> ComPtr<T> MakeObject(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// A late-bound argument: nothing, a text, an integer, or an object.
using Variant = std::variant<std::monostate, core::String, std::int32_t, ComPtr<AutomationObject>>;

// Raises EOleException when hr is a failure, with the object's description of it (or the
// system's text for the code when the object gave none).
void OleCheck(const AutomationObject* object, HResult hr);

// The error a call on an object that was never yielded raises, instead of crashing.
[[noreturn]] void RaiseNotYielded(const char* interfaceName);

// Dereferences an object for a call, raising when it was never yielded.
template <class T> T& Use(const ComPtr<T>& p, const char* interfaceName) {
    if (!p)
        RaiseNotYielded(interfaceName);
    return *p.get();
}

core::String DescribeResult(HResult hr);

// The apartment of the calling thread: OleInitialize/CoInitialize and their undoing. Each returns
// kOk, or kFalse when the thread was initialised already (both count as success).
HResult OleInitialize();
void OleUninitialize();
HResult CoInitialize();
void CoUninitialize();
bool IsApartmentInitialized();

} // namespace automation
