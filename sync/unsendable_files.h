#pragma once

// Files that cannot be sent under their names: a name holding a line break, a name a server
// without UTF-8 cannot store, a name the server refuses, a name the server stores changed.
// Sending such a file again does not help; it waits, counted as pending with its reason,
// until it changes (or is renamed) or the user asks for a new comparison.

#include <QHash>
#include <QSet>
#include <QString>

#include <exception>
#include <optional>
#include <utility>

namespace larkspan::sync {

struct Unsendable {
    QString reason;  // "cannot be sent: ..."
    // A refusal of the name (553). Servers give it for a folder their user may not write too
    // (vsftpd: "553 Could not create file."), which is allowed again some day: it counts as
    // the name's only once the same folder took a new name after an earlier refusal of it.
    bool refusal = false;
};

// Why an upload that ended with `error` cannot succeed under the file's name, or nothing when
// another attempt may succeed. `remote` is the path it was sent to, `utf8` whether the
// connection sends names in UTF-8.
std::optional<Unsendable> unsendable_reason(const std::exception& error, const QString& remote,
                                            bool utf8);

class UnsendableFiles {
  public:
    // The file, as it is now (size and modification time), cannot be sent under its name.
    void hold(const QString& local_path);
    // True while a held file is as it was when it was held: nothing sends it on its own.
    bool held(const QString& local_path) const;
    // True when the file was held and not released since, whatever it is now (gone, say).
    bool holds(const QString& local_path) const { return held_.contains(local_path); }
    // The file changed: it may be sent again (a refused name stays known as refused).
    void changed(const QString& local_path) { held_.remove(local_path); }
    // The path, or a folder above it, was deleted or renamed: nothing of it is known any more.
    void release(const QString& path);
    // The user asked for a new comparison: every held file may be sent again.
    void release_all() { held_.clear(); }

    // A file new to the server was stored in `remote_folder`.
    void name_created(const QString& remote_folder) { created_[remote_folder] = ++events_; }
    // The server refused the file's name (see Unsendable::refusal): true when `remote_folder`
    // took a new name since its previous refusal, so that it is the name that is refused.
    bool refused_again(const QString& local_path, const QString& remote_folder);

  private:
    // For each remote folder, when it last took a new name, and for each file, when its name
    // was last refused (in events_).
    QHash<QString, quint64> created_;
    QHash<QString, quint64> refused_;
    quint64 events_ = 0;
    // Files whose name the server is known to refuse.
    QSet<QString> proven_;
    // Size and modification time (ms) of each held file when it was held.
    QHash<QString, std::pair<qint64, qint64>> held_;
};

}  // namespace larkspan::sync
