#include "session/folder_loading_worker.h"

#include "app/console.h"
#include "platform/ftp/ftp_client.h"

#include <mutex>

using larkspan::print_line;
namespace ftp = larkspan::ftp;

namespace {
QString error_text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

QStringList list_names(ftp::Client& client, const QString& path) {
    std::lock_guard<std::mutex> lock(client.mutex());
    return client.nlst(path);
}
}  // namespace

FolderLoadingWorker::FolderLoadingWorker(SessionConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {}

void FolderLoadingWorker::run() {
    try {
        Q_EMIT disable_tree(true);
        Q_EMIT show_progress(true);
        populate_folder_tree();
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error in folder loading worker: ") + error_text(e));
    }
    Q_EMIT finished();
}

void FolderLoadingWorker::populate_folder_tree() {
    try {
        if (!connection_)
            throw ftp::NetworkError("Not connected to a server");
        Q_EMIT clear_tree();
        const QStringList top = list_names(*connection_, QString());
        Q_EMIT update_maximum(top.size());
        add_folder_items(QString());
        if (stop_requested())
            return;
        Q_EMIT show_progress(false);
        Q_EMIT disable_tree(false);
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error populating folder tree: ") + error_text(e));
    }
}

void FolderLoadingWorker::add_folder_items(const QString& path, int depth) {
    if (stop_requested())
        return;
    if (depth >= kMaxDepth) {
        print_line(QStringLiteral("Error listing folders: %1 is nested more than %2 levels deep")
                       .arg(path)
                       .arg(kMaxDepth));
        return;
    }
    try {
        const QStringList names = list_names(*connection_, path);
        int position = 0;
        for (const QString& name : names) {
            if (name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            if (stop_requested())
                return;
            ++position;
            const QString entry_path = path.isEmpty() ? name : path + QLatin1Char('/') + name;
            Q_EMIT add_entry(path, entry_path, name);
            if (is_directory(entry_path))
                add_folder_items(entry_path, depth + 1);
            Q_EMIT update_progress(position);
        }
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error listing folders: ") + error_text(e));
    }
}

bool FolderLoadingWorker::is_directory(const QString& path) {
    const auto cached = directory_cache.constFind(path);
    if (cached != directory_cache.constEnd())
        return cached.value();
    try {
        std::vector<ftp::MlsdEntry> entries;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex());
            entries = connection_->mlsd(path);
        }
        // The listed folder itself: "." with the type "cdir" (RFC 3659), or "dir" on some
        // servers. A server may leave "." out; a listing it answered at all is a folder's.
        bool folder = true;
        for (const auto& entry : entries) {
            if (entry.name != QLatin1String("."))
                continue;
            const auto type = entry.facts.find(QStringLiteral("type"));
            if (type == entry.facts.end()) {
                throw std::runtime_error("the entry \".\" of the listing of " + path.toStdString() +
                                         " has no type");
            }
            folder = type->second == QLatin1String("dir") || type->second == QLatin1String("cdir");
            break;
        }
        directory_cache.insert(path, folder);
        return folder;
    } catch (const ftp::PermanentReplyError& e) {
        if (QString::fromUtf8(e.what()).startsWith(QLatin1String("550"))) {
            directory_cache.insert(path, false);
            return false;
        }
        Q_EMIT log_signal(QStringLiteral("FTP error checking directory: ") + error_text(e));
        return false;
    } catch (const std::exception& e) {
        Q_EMIT log_signal(QStringLiteral("Unexpected error checking directory: ") + error_text(e));
        return false;
    }
}
