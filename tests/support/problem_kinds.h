#pragma once
// Problems as the engine reports them, for the suites that check what was refused and why: one
// line per problem, "subject: KindName", so that a job's problems compare as a list with QCOMPARE
// and a failure shows them plainly. The arguments a test is about are checked field by field.

#include "zip/problem.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <string>
#include <vector>

// The expected line: the subject as KindLine(problem) shows it.
inline QString KindLine(const QString& subject, zip::ProblemKind kind) {
    return subject + QStringLiteral(": ") + QLatin1String(zip::KindName(kind));
}

// Control characters in the subject shown as \xNN, so that a line prints whole.
inline QString KindLine(const zip::Problem& problem) {
    std::string subject;
    for (const unsigned char c : problem.subject) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            subject += escaped;
        } else {
            subject += char(c);
        }
    }
    return KindLine(QString::fromStdString(subject), problem.kind);
}

inline QStringList KindLines(const std::vector<zip::Problem>& problems) {
    QStringList lines;
    for (const zip::Problem& problem : problems)
        lines << KindLine(problem);
    return lines;
}
