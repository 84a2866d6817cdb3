/*
 * Folds the outcomes of successive upload requests into one batch, then words that batch for the
 * user. add_outcome changes the batch in place, while summarize only reads it. Text that comes
 * from names or the server goes through visible_text before it is joined in.
 */
#include "upload/upload_summary.h"

#include "platform/ui/console.h"

#include <QStringList>

namespace {

// How many failures the status lists; the rest are in the logs.
constexpr int kFailuresShown = 5;

QString files_text(int count) {
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

}  // namespace

void add_outcome(UploadOutcome& batch, const UploadOutcome& outcome) {
    batch.kind = outcome.kind;
    batch.files_sent += outcome.files_sent;
    batch.files_cancelled += outcome.files_cancelled;
    batch.files_not_sent += outcome.files_not_sent;
    batch.items += outcome.items;
    batch.failures += outcome.failures;
    batch.leftovers += outcome.leftovers;
    batch.cancelled = batch.cancelled || outcome.cancelled;
    // files_sent already includes this outcome here, so an empty folder that follows a request
    // with 3 files sent leaves this false.
    batch.nothing_to_send = outcome.nothing_to_send && (batch.files_sent == 0);
    // A request cancelled before its target was resolved has no destination and must not wipe an
    // earlier one.
    if (!outcome.destination.isEmpty())
        batch.destination = outcome.destination;
}

UploadSummary summarize(const UploadOutcome& batch) {
    // One line per failure: nothing in a name or in a server's text adds a line of its own.
    const QString where = batch.destination.isEmpty()
                              ? QStringLiteral("the session's current folder")
                              : larkspan::visible_text(batch.destination);
    QStringList counts;
    if (batch.files_cancelled > 0)
        counts.append(QStringLiteral("%1 cancelled").arg(batch.files_cancelled));
    if (!batch.failures.isEmpty())
        counts.append(QStringLiteral("%1 failed").arg(batch.failures.size()));
    if (batch.files_not_sent > 0)
        counts.append(QStringLiteral("%1 not sent").arg(batch.files_not_sent));
    UploadSummary summary;
    summary.line = files_text(batch.files_sent) + QStringLiteral(" uploaded to ") + where;
    if (!counts.isEmpty())
        summary.line += QStringLiteral("; ") + counts.join(QStringLiteral(", "));
    if (batch.cancelled)
        summary.line = QStringLiteral("Upload cancelled: ") + summary.line;
    // Copied after the cancel prefix is added, so both texts carry it.
    summary.status = summary.line;
    // Unsent files need no test here: the worker counts them only along with a failure or a
    // cancel.
    summary.problem = batch.cancelled || !batch.failures.isEmpty() || !batch.leftovers.isEmpty();
    if (!batch.failures.isEmpty()) {
        summary.status += QLatin1Char(':');
        // With 7 failures, the first 5 are listed, followed by "and 2 more".
        for (int i = 0; i < batch.failures.size() && i < kFailuresShown; ++i)
            summary.status += QLatin1Char('\n') + larkspan::visible_text(batch.failures[i]);
        if (batch.failures.size() > kFailuresShown)
            summary.status += QStringLiteral("\nand %1 more (in the session's log)")
                                  .arg(batch.failures.size() - kFailuresShown);
    } else if (batch.nothing_to_send && !batch.cancelled) {
        // Replaces the "0 files uploaded" text in the status only; the line keeps it.
        summary.status = QStringLiteral(
            "No files to upload: the folder holds none; its folders were created on the "
            "server.");
    }
    // Appended after either branch and, unlike the failures, without a limit.
    for (const QString& left : batch.leftovers)
        summary.status += QStringLiteral("\nLeft on the server: ") + larkspan::visible_text(left);
    return summary;
}
