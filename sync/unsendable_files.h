#pragma once

// Files that cannot be sent under their names: a name holding a line break, a name a server
// without UTF-8 cannot store, a name the server refuses, a name the server stores changed.
// Sending such a file again does not help; it waits, counted as pending with its reason,
// until it changes (or is renamed) or the user asks for a new comparison.

#include <QHash>
#include <QString>

#include <exception>
#include <optional>
#include <utility>

namespace larkspan::sync {

// Why an upload that ended with `error` cannot succeed under the file's name ("cannot be sent:
// ..."), or nothing when another attempt may succeed. `remote` is the path it was sent to,
// `utf8` whether the connection sends names in UTF-8.
std::optional<QString> unsendable_reason(const std::exception& error, const QString& remote,
                                         bool utf8);

class UnsendableFiles {
  public:
    // The file, as it is now (size and modification time), cannot be sent under its name.
    void hold(const QString& local_path);
    // True while a held file is as it was when it was held: nothing sends it on its own.
    bool held(const QString& local_path) const;
    // True when the file was held and not released since, whatever it is now (gone, say).
    bool holds(const QString& local_path) const { return held_.contains(local_path); }
    // A change on the path, or on a folder above held files: they may be sent again.
    void release(const QString& path);
    // The user asked for a new comparison.
    void release_all() { held_.clear(); }

  private:
    // Size and modification time (ms) of each held file when it was held.
    QHash<QString, std::pair<qint64, qint64>> held_;
};

}  // namespace larkspan::sync
