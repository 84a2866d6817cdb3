#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace larkspan::ftp {
class Client;
struct MlsdEntry;
}  // namespace larkspan::ftp

// What one walk of a remote tree knows about the server: which paths are folders, and which
// folders it has already entered. Each command (a listing, a probe, PWD + CWD + CWD back) is
// sent under the connection's lock; the lock is never held across the walk.
//
// Probes. A folder is probed with MLSD. Its listing also gives the names in it (no NLST of the
// folder is needed then) and tells the kind of each of its entries:
// an entry whose facts say plainly "type=file" or "type=dir" is classified from them, without a
// probe of its own; anything else (links, other types, no facts) is probed itself. MLSD answered
// 501 or 550 means "not a folder"; so does a listing whose only entry is the probed file's own
// facts line. A server that answers MLSD with 500 or 502 lacks it: the connection remembers
// that, one line says so, and folders are then listed with LIST: an entry that its line in the
// usual Unix form shows as a folder or a file is classified from it; links and entries of
// lines in other forms are found by changing into them (CWD, then back).
//
// Loops. A folder reached twice (through links back to itself) is entered once: folders are
// told apart by the MLSD "unique" fact where the server gives one, by the target of a link the
// listing names (relative targets, resolved against the walk's own paths), otherwise by the
// folder the server reports after changing into it.
//
// Links. A folder is a link when its listing entry says so, or when the server reports another
// folder than its path after changing into it; the walk visits links after real folders, so
// that a real folder shows its contents wherever a link to it is listed.
//
// Budget. A walk sends at most max_commands commands (listings, probes, PWD, CWD); exhausted()
// is then true and the walk stops. Walks of whole trees (the tree view, the catch-up) also
// stop at kMaxDepth levels and kMaxEntries entries.
//
// Names. A listed name that is ".", "..", empty, or holds "/", NUL, CR or LF never becomes a
// path of the walk (no command is sent with it); the first time a walk meets such names it
// says so in one line (refused_names() has them all).
class RemoteWalk {
  public:
    using Log = std::function<void(const QString&)>;
    using Connection = std::shared_ptr<larkspan::ftp::Client>;

    static constexpr int kMaxDepth = 64;
    static constexpr int kMaxEntries = 50000;
    static constexpr int kMaxCommands = 20000;

    RemoteWalk(Connection connection, Log log);

    // True when a listed name may become a path: not ".", "..", empty, and without "/", NUL,
    // CR or LF.
    static bool usable_name(const QString& name);
    // The names the walk left out as unusable, as the server sent them.
    const QStringList& refused_names() const { return refused_; }

    // What the folder's MLSD listing said of an entry that is a file: its size (-1 when not
    // given) and its modification time ("modify" fact, as sent; empty when not given).
    struct FileFacts {
        qint64 size = -1;
        QString modify;
    };
    // The facts of the file `path` from its folder's listing, or nothing when not listed so.
    const FileFacts* file_facts(const QString& path) const;

    // The names in a folder ("" is the working folder): NLST, or on a server without MLSD,
    // LIST, whose lines in the usual Unix form also tell which entries are folders and files
    // (links and other forms are left to the probe). Names that the server sends as paths
    // ("docs/a.txt" for "docs") stand for their last component; "." and ".." are dropped.
    // Throws what the client throws.
    QStringList list(const QString& path);

    // The names in the folder `path`, which is to be one: its MLSD listing (which also tells
    // the kinds of its entries), or its LIST listing on a server without MLSD. Throws what the
    // client throws; PermanentReplyError when the server will not list it as a folder.
    QStringList list_folder(const QString& path);
    // True when the listing of its folder showed `path` as a plain file.
    bool listed_as_file(const QString& path) const { return file_facts_.contains(path); }

    // Lists a folder with MLSD, without logging, only to learn the kinds of its entries (for
    // the working folder, which has no probe of its own). Failures are left to the probes.
    void learn_folder(const QString& path);

    // True when `path` is a folder. Failures are logged and answer false.
    bool is_directory(const QString& path);

    // Marks a folder as entered. False when the walk has already entered the same folder (by
    // another path), so that it is not walked again.
    bool first_visit(const QString& path);

    // The path by which the walk entered the folder that `path` is, or "" when it has not.
    QString entered_as(const QString& path);
    // True when the server names the folder `path` as its own path after changing into it
    // (asks it when not known yet): no link on the way.
    bool is_real(const QString& path);
    // From now on the folder counts as entered by `path` (its real path).
    void enter_as(const QString& path);

    // True when `path` has been entered by this walk (by this or another path).
    bool visited(const QString& path);

    // True when the folder `path` is reached through a link (see above).
    bool is_link(const QString& path);
    // The folder a link leads to, as the walk names it ("" for the working folder), or the
    // server's name for it; "" when unknown.
    QString link_target(const QString& path);
    // The server's absolute name of a folder of the walk ("" is the working folder).
    QString server_path(const QString& path);

    // Whether the walk says in its log that the server lacks MLSD (the tree view does).
    bool tell_missing_mlsd = true;

    // The command budget of this walk.
    int max_commands = kMaxCommands;
    int commands_sent() const { return commands_; }
    bool exhausted() const { return commands_ >= max_commands; }

    // Answers of the probe, by remote path.
    QHash<QString, bool> directory_cache;

  private:
    QStringList nlst(const QString& path);
    QStringList names_of(const QString& path, const QStringList& raw);
    QStringList list_long(const QString& path);
    bool is_known_real(const QString& path);
    void know_real_folder(const QString& path);
    QString identity_of(const QString& path);
    void spend() { ++commands_; }
    bool keep_name(const QString& name);
    void tell_no_mlsd();
    bool probe_by_listing(const QString& path);
    bool probe_by_changing_into(const QString& path);
    void learn_entries(const QString& path, const std::vector<larkspan::ftp::MlsdEntry>& entries);
    QString folder_identity(const QString& path);
    QString start_folder();

    Connection connection_;
    Log log_;
    QHash<QString, QString> identity_;  // folder path -> "u:" unique fact or "p:" server path
    QSet<QString> visited_;
    QHash<QString, QString> entered_by_;    // identity -> the path the walk entered it by
    QHash<QString, QString> link_targets_;  // entry path -> target named by the listing
    QSet<QString> listed_links_;        // entries a listing calls links without naming their target
    QHash<QString, QString> reported_;  // folder path -> the server's PWD inside it
    QSet<QString> real_folders_;  // folders shown as such (not links) in a real folder's listing
    QHash<QString, QStringList> listed_names_;  // folder path -> names its MLSD listing gave
    QHash<QString, FileFacts> file_facts_;      // file path -> what its folder's MLSD said
    QStringList refused_;
    int commands_ = 0;
    int resolving_ = 0;  // links being resolved, one inside another
    QString start_;      // the working folder, as PWD named it, once asked
};
