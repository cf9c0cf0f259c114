#pragma once
// What only the Qt edition's application object does, for its tests: the fixed-pixel display,
// Qt's own catalogue, and the icon as Qt holds it.

#include <QIcon>
#include <QLocale>
#include <QTranslator>
#include <memory>

namespace toolkit {

// Before the Qt application is made: every size stays in the window's own pixels. Clears the
// scale-factor variables and turns Qt's high-DPI scaling off.
void UseFixedPixelDisplay();

// Qt's own catalogue for locale's language (qtbase_<language> from Qt's translations folder),
// installed in the running application: the toolkit's dialogs and standard buttons speak that
// language, the program's own texts are untouched. Null when Qt has no catalogue for it; they
// then stay in English. The catalogue is in force while the translator lives.
std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& locale);

// The icon MAINICON, in all its sizes (empty when the resources are not linked in).
QIcon LoadMainIcon();

} // namespace toolkit
