/*
 * Walks a remote folder tree over one connection and reports what it finds through signals. run()
 * lists the whole tree or, when a subtree is set, refills one folder. Both ways recurse through
 * add_folder_items(), which puts folders behind links aside in links_; walk_links() takes those up
 * afterwards. The stop token and the budget are tested before each entry, so either one unwinds
 * the recursion at all its levels.
 */
#include "session/folder_loading_worker.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"

using larkspan::error_text;

using larkspan::print_line;
namespace ftp = larkspan::ftp;

namespace {}  // namespace

// The parameter is copied into connection_ before it is moved into walk_; the order in which the
// members are declared fixes this.
FolderLoadingWorker::FolderLoadingWorker(SessionConnection connection, QObject* parent)
    : QObject(parent),
      connection_(connection),
      walk_(std::move(connection), [this](const QString& message) { Q_EMIT log_signal(message); }),
      directory_cache(walk_.directory_cache) {
    walk_.max_commands = kMaxCommands;
}

void FolderLoadingWorker::set_budget(int entries, int commands) {
    max_entries_ = entries;
    walk_.max_commands = commands;
}

// True once the load has shown as many entries or sent as many commands as it may; the first
// time, says so.
bool FolderLoadingWorker::over_budget() {
    if (entries_ < max_entries_ && !walk_.exhausted())
        return false;
    // Told once, since each level of the recursion asks again on its way out.
    if (!budget_told_) {
        budget_told_ = true;
        Q_EMIT log_signal(
            QStringLiteral("The folder tree is incomplete: a load shows at most %1 entries and "
                           "sends at most %2 commands to the server (%3 entries shown, %4 "
                           "commands sent). Double-click a folder to list what is below it.")
                .arg(max_entries_)
                .arg(walk_.max_commands)
                .arg(entries_)
                .arg(walk_.commands_sent()));
    }
    return true;
}

// Folders reached through links, after every real folder: a link to a folder already shown is
// shown as such, not walked again.
void FolderLoadingWorker::walk_links() {
    while (!links_.empty() && !stop_requested() && !over_budget()) {
        // Copied out before the erase, because add_folder_items() below may append to links_.
        const Deferred next = links_.front();
        links_.erase(links_.begin());
        if (walk_.visited(next.path)) {
            Q_EMIT linked_folder(next.path, walk_.server_path(walk_.link_target(next.path)));
            continue;
        }
        add_folder_items(next.path, next.depth);
    }
}

void FolderLoadingWorker::run() {
    try {
        if (!subtree_.isEmpty()) {
            populate_subtree();
        } else {
            Q_EMIT disable_tree(true);
            Q_EMIT show_progress(true);
            populate_folder_tree();
        }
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
        QStringList top;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex());
            top = connection_->nlst(QString());
        }
        // Only the number of names is used here; add_folder_items() lists the top again in order
        // to walk it.
        Q_EMIT update_maximum(top.size());
        add_folder_items(QString());
        walk_links();
        if (stop_requested())
            return;
        Q_EMIT show_progress(false);
        Q_EMIT disable_tree(false);
    } catch (const std::exception& e) {
        failed_ = true;
        print_line(QStringLiteral("Error populating folder tree: ") + error_text(e));
    }
}

void FolderLoadingWorker::populate_subtree() {
    if (!connection_ || !connection_->is_open() || stop_requested())
        return;
    // The listing of the folder above tells the folder's identity, where the server gives one.
    const int slash = subtree_.lastIndexOf(QLatin1Char('/'));
    // For "a/b/c" this learns "a/b"; for "a", which has no slash, it learns the working directory.
    walk_.learn_folder(slash < 0 ? QString() : subtree_.left(slash));
    // A double-clicked file ends here, before replace_children, so its item stays as it is.
    if (!walk_.is_directory(subtree_))
        return;
    Q_EMIT replace_children(subtree_);
    // The depth a full load would reach this folder with: the top is 0, "a" is 1 and "a/b", with
    // one slash, is 2.
    add_folder_items(subtree_, static_cast<int>(subtree_.count(QLatin1Char('/'))) + 1);
    walk_links();
}

void FolderLoadingWorker::add_folder_items(const QString& path, int depth) {
    if (stop_requested() || over_budget())
        return;
    if (depth >= kMaxDepth) {
        print_line(QStringLiteral("Error listing folders: ") + path +
                   QStringLiteral(" is nested more than ") + QString::number(kMaxDepth) +
                   QStringLiteral(" levels deep"));
        return;
    }
    try {
        QStringList names;
        if (path.isEmpty()) {
            // Learned first, so that a server without MLSD is listed as such from the top.
            walk_.learn_folder(path);
            names = walk_.list(path);
            walk_.first_visit(path);
        } else {
            // A folder reached again through a link is not walked again; but a real folder
            // entered first through a link is walked as itself, and the link shown as one.
            if (!walk_.first_visit(path)) {
                // Example: the link "x" was walked first and now the real folder "data/y" turns up
                // as the same folder. The entries below "x" are removed, "x" is marked as a link,
                // and the walk goes on below "data/y".
                const QString earlier = walk_.entered_as(path);
                if (earlier.isEmpty() || earlier == path || !walk_.is_real(path) ||
                    walk_.is_real(earlier))
                    return;
                walk_.enter_as(path);
                Q_EMIT replace_children(earlier);
                Q_EMIT linked_folder(earlier, walk_.server_path(path));
            }
            names = walk_.list(path);
        }
        int position = 0;
        for (const QString& name : names) {
            if (stop_requested() || over_budget())
                return;
            // Counts within this folder, so update_progress starts again at 1 in each nested one,
            // while entries_ counts over the whole load.
            ++position;
            ++entries_;
            const QString entry_path = path.isEmpty() ? name : path + QLatin1Char('/') + name;
            Q_EMIT add_entry(path, entry_path, name);
            // Asked again because telling whether the entry is a folder may cost a command.
            if (stop_requested())
                return;
            if (walk_.is_directory(entry_path)) {
                if (walk_.is_link(entry_path))
                    links_.push_back({entry_path, depth + 1});
                else
                    add_folder_items(entry_path, depth + 1);
            }
            Q_EMIT update_progress(position);
        }
    } catch (const std::exception& e) {
        // An error ends this folder alone: the loop of the folder above goes on with its next
        // entry.
        print_line(QStringLiteral("Error listing folders: ") + error_text(e));
    }
}

bool FolderLoadingWorker::is_directory(const QString& path) {
    return walk_.is_directory(path);
}
