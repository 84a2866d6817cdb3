#pragma once

#include "remote/remote_walk.h"
#include "session/session_connection.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

// Lists the remote tree of a session connection, depth first from its working directory, on a
// thread of its own. It touches no widget: every entry goes out through add_entry, in an order
// where a parent always comes before its children. One worker serves one load. How folders are
// told from files, and how loops through links are avoided: see RemoteWalk.
//
// A worker given a subtree (set_subtree) lists only below that folder, for a double-click on
// it: when the folder is one, it emits replace_children, then the entries below it, then
// finished; it emits none of the load's other signals.
class FolderLoadingWorker : public QObject {
    Q_OBJECT

    // Declared first: directory_cache refers into the walk.
    SessionConnection connection_;
    RemoteWalk walk_;

  public:
    // Folders nested deeper than this are not listed (a server whose folders contain
    // themselves through links would otherwise make the walk endless).
    static constexpr int kMaxDepth = RemoteWalk::kMaxDepth;

    using StopToken = std::shared_ptr<std::atomic<bool>>;

    explicit FolderLoadingWorker(SessionConnection connection, QObject* parent = nullptr);

    // The load's stop token. Whoever started the load keeps a copy and sets it from any thread
    // (never touching the worker itself, which its own thread deletes when it finishes): the
    // walk then stops before its next command and emits nothing more but `finished`.
    StopToken stop_token() const { return stop_; }
    void request_stop() { stop_->store(true); }
    bool stop_requested() const { return stop_->load(); }

    // The budget of one load: at most this many entries shown and commands sent (see
    // RemoteWalk). A load that reaches it stops, and says so in the session log with how to
    // see the rest (a double-click on a folder lists what is below it).
    static constexpr int kMaxEntries = RemoteWalk::kMaxEntries;
    static constexpr int kMaxCommands = RemoteWalk::kMaxCommands;
    void set_budget(int entries, int commands);

    // Lists only the subtree below `path` (a double-click on it) instead of the whole tree.
    void set_subtree(const QString& path) { subtree_ = path; }

    void populate_folder_tree();
    void add_folder_items(const QString& path, int depth = 0);
    bool is_directory(const QString& path);

    // True when the load failed as a whole ("Error populating folder tree").
    bool failed() const { return failed_; }

    // Answers of the probe, by remote path.
    QHash<QString, bool>& directory_cache;

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void disable_tree(bool disabled);
    void show_progress(bool visible);
    void clear_tree();
    void update_maximum(int maximum);
    void add_entry(const QString& parent_path, const QString& entry_path, const QString& name);
    void update_progress(int position);
    void log_signal(const QString& message);
    void replace_children(const QString& path);
    // The folder `path` is a link to `target`, a folder shown elsewhere in the tree.
    void linked_folder(const QString& path, const QString& target);
    void finished();

  private:
    void populate_subtree();
    void walk_links();
    bool over_budget();

    struct Deferred {
        QString path;
        int depth;
    };
    std::vector<Deferred> links_;  // folders reached through links, walked after the others
    int max_entries_ = kMaxEntries;
    int entries_ = 0;
    bool budget_told_ = false;
    bool failed_ = false;

    QString subtree_;
    StopToken stop_ = std::make_shared<std::atomic<bool>>(false);
};
