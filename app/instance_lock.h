#pragma once

#include <QLockFile>
#include <QString>

class QWidget;

namespace larkspan {

// Keeps a second copy of the program from starting for the same user: two copies would
// watch the same folders, send the same files twice and write the same settings at once.
//
// A lock file in the database folder, held while the program runs. It records the process,
// its host and its program name, and it is held with the system's own file lock as well, so a
// copy that ended without removing it (killed, crashed, a power cut) leaves a stale file that
// the next start recognises and takes over; a lock file is never taken for stale by its age.
class InstanceLock {
  public:
    // The lock file used by the program ("larkspan.lock" in the database folder).
    static QString default_file();

    explicit InstanceLock(const QString& lock_file = default_file());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this is the only copy running; it then holds the lock until destroyed. When
    // another copy holds it, tells the user in a box (parent `parent`) and returns false.
    // A lock file that cannot be written at all does not stop the program: the settings
    // database's own check reports what is wrong with the folder.
    bool claim(QWidget* parent = nullptr);

  private:
    QString file_;
    QLockFile lock_;
};

}  // namespace larkspan
