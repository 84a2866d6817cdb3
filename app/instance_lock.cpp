#include "app/instance_lock.h"

#include "platform/ui/dialogs.h"
#include "storage/paths.h"

#include <QDir>
#include <QFileInfo>

namespace larkspan {

QString InstanceLock::default_file() {
    return storage::database_folder() + QStringLiteral("larkspan.lock");
}

InstanceLock::InstanceLock(const QString& lock_file) : file_(lock_file), lock_(lock_file) {
    // Stale only when its process is gone (or its number now belongs to another program);
    // a copy running for days keeps its lock.
    lock_.setStaleLockTime(0);
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::claim(QWidget* parent) {
    QDir().mkpath(QFileInfo(file_).absolutePath());
    if (lock_.tryLock(0))
        return true;
    if (lock_.error() != QLockFile::LockFailedError)
        return true;
    ui::dialogs().information(
        parent, QStringLiteral("Korvane:Larkspan"),
        QStringLiteral("Korvane:Larkspan is already running.\n\nOnly one copy can run at a time. "
                       "Its window may be hidden: look for its icon in the notification area "
                       "(system tray)."));
    return false;
}

}  // namespace larkspan
