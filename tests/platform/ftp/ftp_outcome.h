#pragma once

// What a client call threw, as one line the tests compare: "ok", "perm 550: <text>",
// "reply 421: <text>", "network: <text>", "argument: <text>", "local: <text>" or "security:
// <text>".

#include "platform/ftp/ftp_errors.h"

#include <QString>

namespace larkspan_test {

template <typename F>
QString outcome(F&& f) {
    using namespace larkspan::ftp;
    try {
        f();
        return QStringLiteral("ok");
    } catch (const PermanentReplyError& e) {
        return QStringLiteral("perm %1: %2").arg(e.code()).arg(e.what());
    } catch (const ReplyError& e) {
        return QStringLiteral("reply %1: %2").arg(e.code()).arg(e.what());
    } catch (const NetworkError& e) {
        return QStringLiteral("network: %1").arg(e.what());
    } catch (const ArgumentError& e) {
        return QStringLiteral("argument: %1").arg(e.what());
    } catch (const LocalFileError& e) {
        return QStringLiteral("local: %1").arg(e.what());
    } catch (const SecurityError& e) {
        return QStringLiteral("security: %1").arg(e.what());
    } catch (const std::exception& e) {
        return QStringLiteral("other: %1").arg(e.what());
    }
}

}  // namespace larkspan_test
