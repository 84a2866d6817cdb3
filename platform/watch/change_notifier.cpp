/*
 * Holds the platform-neutral side of change notification: the text forms of events, and the
 * factory that picks the backend. A build for a system other than Linux stops at the #error.
 */
#include "platform/watch/change_notifier.h"

#if defined(__linux__)
#include "platform/watch/inotify_backend.h"
#else
#error "No change notifier backend for this platform"
#endif

namespace larkspan::watch {

QString to_string(ChangeType type) {
    switch (type) {
        case ChangeType::Created:
            return QStringLiteral("created");
        case ChangeType::Modified:
            return QStringLiteral("modified");
        case ChangeType::Deleted:
            return QStringLiteral("deleted");
        case ChangeType::Moved:
            return QStringLiteral("moved");
        case ChangeType::Rescan:
            return QStringLiteral("rescan");
        case ChangeType::RootGone:
            return QStringLiteral("root gone");
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new ChangeType is not handled.
    return QStringLiteral("unknown");
}

QString describe(const ChangeEvent& event) {
    QString text = to_string(event.type) +
                   (event.is_directory ? QStringLiteral(" dir ") : QStringLiteral(" file ")) +
                   event.src_path;
    if (event.type == ChangeType::Moved) {
        text += QStringLiteral(" -> ") + event.dest_path;
    }
    return text;
}

ChangeNotifier::~ChangeNotifier() = default;

// The notifier comes back idle: constructing it opens no descriptor and starts no thread, so the
// caller must call schedule() and then start().
std::unique_ptr<ChangeNotifier> ChangeNotifier::create() {
    return std::make_unique<InotifyNotifier>();
}

}  // namespace larkspan::watch
