#pragma once

// The texts the session tab's two connect buttons start with; their state is read from them.

#include <QString>

namespace larkspan::session {

inline QString connect_button_text() {
    return QStringLiteral("&Connect");
}
inline QString quick_connect_button_text() {
    return QStringLiteral("&Quick Connect Now");
}

}  // namespace larkspan::session
