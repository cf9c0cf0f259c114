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

QString DescribeResult(HResult hr) {
    switch (static_cast<std::uint32_t>(hr)) {
    case 0x80004005u:
        return QStringLiteral("エラーを特定できません");
    case 0x80004003u:
        return QStringLiteral("無効なポインターです");
    case 0x80004002u:
        return QStringLiteral("インターフェイスがサポートされていません");
    case 0x80070057u:
        return QStringLiteral("パラメーターが間違っています");
    case 0x80070005u:
        return QStringLiteral("アクセスが拒否されました");
    case 0x800401F0u:
        return QStringLiteral("CoInitialize は呼び出されていません");
    case 0x80040154u:
        return QStringLiteral("クラスが登録されていません");
    case 0x80004004u:
        return QStringLiteral("操作は中止されました");
    default:
        return QStringLiteral("エラー 0x%1").arg(static_cast<std::uint32_t>(hr), 8, 16, QChar('0'));
    }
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
