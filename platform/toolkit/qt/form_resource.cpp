// The Qt edition keeps the window descriptions among the program's Qt resources, under forms/.
#include "platform/toolkit/form_description.h"

#include <QFile>

namespace toolkit {

ObjectDescription LoadFormDescription(const char* resourceName) {
    QFile file(QStringLiteral(":/forms/") + QString::fromUtf8(resourceName));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("the program holds no window description ") +
                                 resourceName);
    return ParseFormDescription(file.readAll().toStdString());
}

} // namespace toolkit
