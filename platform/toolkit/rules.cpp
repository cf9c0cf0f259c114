#include "platform/toolkit/rules.h"

namespace toolkit {

QString ApplicationTitle(const QString& exeName) {
    const QString path = exeName.left(255);
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    // The first character keeps its case; it may be a surrogate pair.
    const qsizetype first = !name.isEmpty() && name.front().isHighSurrogate() ? 2 : 1;
    if (name.size() > first)
        name = name.left(first) + name.mid(first).toLower();
    return name;
}

QString ErrorReportText(const core::Exception& error) {
    QString text = error.Message();
    for (const core::Exception* inner = error.InnerException(); inner;
         inner = inner->InnerException()) {
        if (!inner->Message().isEmpty())
            text = inner->Message();
    }
    if (!text.isEmpty() && text.back().unicode() > 0x002E)
        text += QLatin1Char('.');
    return text;
}

} // namespace toolkit
