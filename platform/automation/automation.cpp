#include "platform/automation/automation.h"

#include <cstdio>

namespace automation {

EOleException::EOleException(core::String message, HResult errorCode)
    : core::Exception(std::move(message)), errorCode_(errorCode) {}

std::shared_ptr<const core::Exception> EOleException::clone() const {
    return std::make_shared<EOleException>(*this);
}

namespace {
struct KnownResult {
    HResult code;
    const char* text; // UTF-8
};
constexpr KnownResult kKnownResults[] = {
    {kFail, "エラーを特定できません"},
    {kPointer, "無効なポインターです"},
    {kNoInterface, "インターフェイスがサポートされていません"},
    {kInvalidArg, "パラメーターが間違っています"},
    {kAccessDenied, "アクセスが拒否されました"},
    {kNotInitialized, "CoInitialize は呼び出されていません"},
    {kClassNotRegistered, "クラスが登録されていません"},
    {kAbort, "操作は中止されました"},
};
} // namespace

core::String DescribeResult(HResult hr) {
    for (const KnownResult& known : kKnownResults)
        if (known.code == hr)
            return core::String::fromUtf8(known.text);
    char text[32];
    std::snprintf(text, sizeof text, "エラー 0x%08x", static_cast<unsigned>(hr));
    return core::String::fromUtf8(text);
}

void OleCheck(const AutomationObject* object, HResult hr) {
    if (Succeeded(hr))
        return;
    core::String description = object ? object->ErrorDescription() : core::String();
    if (description.isEmpty())
        description = DescribeResult(hr);
    throw EOleException(description, hr);
}

void RaiseNotYielded(const char* interfaceName) {
    throw EOleException(
        core::String("オブジェクトがありません (%1)").arg(core::String::fromUtf8(interfaceName)),
        kPointer);
}

} // namespace automation
