#pragma once
// Problems as the engine reports them, for the suites that check what was refused and why: one
// line per problem, "subject: KindName", so that a job's problems compare as a list with QCOMPARE
// and a failure shows them plainly. The arguments a test is about are checked field by field.

#include "platform/shell/ui/messages.h"
#include "zip/problem.h"

#include <QString>
#include <QStringList>
#include <vector>

// The expected line: the subject as KindLine(problem) shows it.
inline QString KindLine(const QString& subject, zip::ProblemKind kind) {
    return subject + QStringLiteral(": ") + QLatin1String(zip::KindName(kind));
}

// The subject as a report spells it (control characters as \xNN), so that a line prints whole.
inline QString KindLine(const zip::Problem& problem) {
    return KindLine(shell::messages::Printable(problem.subject), problem.kind);
}

inline QStringList KindLines(const std::vector<zip::Problem>& problems) {
    QStringList lines;
    for (const zip::Problem& problem : problems)
        lines << KindLine(problem);
    return lines;
}
