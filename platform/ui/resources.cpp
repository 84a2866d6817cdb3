#include "platform/ui/resources.h"

// The resources live in the program library; make sure the linker keeps and registers them.
static void init_resources() {
    Q_INIT_RESOURCE(resources);
}

QString resource_path(const QString& relative) {
    static const bool registered = (init_resources(), true);
    Q_UNUSED(registered);
    return QStringLiteral(":/resources/") + relative;
}
