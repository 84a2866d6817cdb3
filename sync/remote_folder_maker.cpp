#include "sync/remote_folder_maker.h"

namespace larkspan::sync {

QStringList make_remote_folder_levels(ftp::Client& client, const QString& folder) {
    QStringList made;
    QString level = folder.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!level.isEmpty() && !level.endsWith(QLatin1Char('/')))
            level += QLatin1Char('/');
        level += part;
        try {
            client.mkd(level);
            made.append(level);
        } catch (const ftp::PermanentReplyError&) {
            // It exists, most often; a folder that could not be made fails the upload itself.
        }
    }
    return made;
}

}  // namespace larkspan::sync
