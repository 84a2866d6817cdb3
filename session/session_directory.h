#pragma once

#include "session/session_connection.h"

#include <QList>
#include <QString>

namespace larkspan::session {

// What the windows outside the main window (the upload window, the record managers, the tray)
// need of the open sessions. The main window implements it; nothing else needs the main window.
class SessionDirectory {
  public:
    struct Entry {
        QString name;     // the session's name, which identifies it
        QString caption;  // the caption its tab shows
        bool connected = false;
    };

    virtual ~SessionDirectory() = default;

    // Every session, in tab order.
    virtual QList<Entry> sessions() const = 0;
    // The session's connection as it is now (after a reconnect, the new one), or null when the
    // session is unknown or not connected.
    virtual SessionConnection session_connection(const QString& session_name) const = 0;
    // Folder pairs were added, edited or deleted: every picker that lists them is refilled.
    virtual void folder_pairs_changed() = 0;
    // Quick connects were added, edited or deleted: every list of them (the tray's Quick Connect
    // submenu) is built again.
    virtual void quick_connects_changed() {}
    // Logs `message` in the session's log, as the session's own lines are (its pane, its
    // notification rules, standard output). False when no tab has that session.
    virtual bool log_in_session(const QString& session_name, const QString& message) {
        Q_UNUSED(session_name);
        Q_UNUSED(message);
        return false;
    }
};

}  // namespace larkspan::session
