/*
 * Sorts exclude patterns into folder and name rules and tests a slash-separated relative path
 * against them part by part.
 */
#include "sync/mirror_rules.h"

namespace larkspan::sync {

namespace {

QRegularExpression wildcard(const QString& pattern) {
    // The expression is anchored, so the whole part must match: *.tmp matches a.tmp but not
    // a.tmp.bak.
    return QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern));
}

}  // namespace

ExcludeRules::ExcludeRules(const QStringList& patterns) {
    for (QString pattern : patterns) {
        pattern = pattern.trimmed();
        if (pattern.isEmpty())
            continue;
        if (pattern.endsWith(QLatin1Char('/'))) {
            pattern.chop(1);
            if (!pattern.isEmpty())
                folders_.push_back(wildcard(pattern));
        } else {
            names_.push_back(wildcard(pattern));
        }
    }
}

bool ExcludeRules::excluded(const QString& relative, bool is_directory) const {
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        // Every part before the last is a folder. The pattern build/ thus excludes build/x/a.o and
        // a directory build, but not a file build.
        if (!last || is_directory) {
            for (const auto& re : folders_) {
                if (re.match(parts[i]).hasMatch())
                    return true;
            }
        }
        // Name rules apply to directories too, but only as the last part.
        if (last) {
            for (const auto& re : names_) {
                if (re.match(parts[i]).hasMatch())
                    return true;
            }
        }
    }
    return false;
}

}  // namespace larkspan::sync
