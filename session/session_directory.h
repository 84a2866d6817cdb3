#pragma once

#include "session/session_connection.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace larkspan::session {

// What the windows outside the main window (the upload window, the record managers, the tray)
// need of the open sessions. The main window implements it; nothing else needs the main window.
class SessionDirectory {
  public:
    struct Entry {
        // Identifies the session for as long as its tab lives; never 0, never given twice.
        // Names and captions can repeat (every quick connect tab starts as "New Connection",
        // two tabs can log in to the same server), keys cannot.
        quint64 key = 0;
        QString name;     // the session's name
        QString caption;  // the caption its tab shows
        bool connected = false;
    };

    virtual ~SessionDirectory() = default;

    // Every session, in tab order.
    virtual QList<Entry> sessions() const = 0;
    // The connection of the session `key` as it is now (after a reconnect, the new one), or
    // null when no tab has that session or it is not connected.
    virtual SessionConnection session_connection(quint64 key) const = 0;
    // Folder pairs were added, edited or deleted: every picker that lists them is refilled.
    virtual void folder_pairs_changed() = 0;
    // Quick connects were added, edited or deleted: every list of them (the tray's Quick Connect
    // submenu) is built again.
    virtual void quick_connects_changed() {}
    // Logs `message` in the log of the session `key`, as the session's own lines are (its pane,
    // its notification rules, standard output). False when no tab has that session.
    virtual bool log_in_session(quint64 key, const QString& message) {
        Q_UNUSED(key);
        Q_UNUSED(message);
        return false;
    }
};

}  // namespace larkspan::session
