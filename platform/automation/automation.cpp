#include "platform/automation/automation.h"

#include <QCoreApplication>

namespace automation {

namespace {
thread_local int apartmentRefs = 0;
thread_local int oleRefs = 0;
} // namespace

EOleException::EOleException(QString message, HResult errorCode)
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

QString DescribeResult(HResult hr) {
    for (const KnownResult& known : kKnownResults)
        if (known.code == hr)
            return QString::fromUtf8(known.text);
    return QStringLiteral("エラー 0x%1").arg(static_cast<std::uint32_t>(hr), 8, 16, QChar('0'));
}

void OleCheck(const AutomationObject* object, HResult hr) {
    if (Succeeded(hr))
        return;
    QString description = object ? object->ErrorDescription() : QString();
    if (description.isEmpty())
        description = DescribeResult(hr);
    throw EOleException(description, hr);
}

void RaiseNotYielded(const char* interfaceName) {
    throw EOleException(QStringLiteral("オブジェクトがありません (%1)").arg(QLatin1String(interfaceName)),
                        kPointer);
}

HResult OleInitialize() {
    const HResult hr = CoInitialize();
    if (Succeeded(hr))
        ++oleRefs;
    return hr;
}

void OleUninitialize() {
    if (oleRefs == 0)
        return;
    --oleRefs;
    CoUninitialize();
}

HResult CoInitialize() { return apartmentRefs++ == 0 ? kOk : kFalse; }

void CoUninitialize() {
    if (apartmentRefs > 0)
        --apartmentRefs;
}

bool IsApartmentInitialized() { return apartmentRefs > 0; }

} // namespace automation
