#pragma once
// A Qt Test main that makes the program's own application object first (so the fixed-pixel
// display set-up and the icon apply as in the program), standing for an executable at exeName.

#include "platform/toolkit/application.h"

#include <QTest>

#define PROJECT1_TEST_MAIN(TestClass, exeName)                                                     \
    int main(int argc, char** argv) {                                                              \
        toolkit::TApplication application(argc, argv, QStringLiteral(exeName));                    \
        application.Initialize();                                                                  \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
