// The sync worker's connection keeping: a NOOP every minute, a probe before an upload when the
// connection has been idle or failed, and a new login when it was lost, backing off while the
// server stays away. A login the server refused is not sent again until the user asks.

#include "sync/sync_worker.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "session/certificate_trust.h"
#include "session/server_connection.h"
#include "sync/reconnect_schedule.h"

#include <QTimer>

namespace ftp = larkspan::ftp;
using larkspan::error_text;

void LarkspanFTPEventHandlerWrapper::setup_timers() {
    connection_check_timer = new QTimer(this);
    connection_check_timer->setInterval(
        static_cast<int>(timings_.connection_check_interval.count()));
    connect(connection_check_timer, &QTimer::timeout, this,
            &LarkspanFTPEventHandlerWrapper::check_connection);
    connection_check_timer->start();
    tick_timer_ = new QTimer(this);
    tick_timer_->setInterval(static_cast<int>(timings_.tick.count()));
    connect(tick_timer_, &QTimer::timeout, this, &LarkspanFTPEventHandlerWrapper::tick);
    tick_timer_->start();
    load_kept();
    load_records();
    if (settings_.catch_up_at_start)
        catch_up();
}

bool LarkspanFTPEventHandlerWrapper::probe() {
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        ftp->noop();
        last_reply_ms_ = clock_.elapsed();
        return true;
    } catch (const std::exception&) {
        last_reply_ms_ = -1;
        return false;
    }
}

void LarkspanFTPEventHandlerWrapper::check_connection() {
    if (control_->abandoned())
        return;
    if (offline_ && (reconnect_schedule_->armed() || reconnect_schedule_->stopped()))
        return;  // the reconnect schedule tries again, or the user does (a refused login)
    if (!probe()) {
        log(QStringLiteral("Connection lost. Attempting to reconnect..."));
        Q_EMIT reconnection_signal();
        return;  // a successful reconnect sends the pending files
    }
    offline_ = false;
    // Files that failed more than a while ago are tried again.
    if (!folder_.missing())
        retry_pending(timings_.pending_retry_age.count());
}

bool LarkspanFTPEventHandlerWrapper::ensure_connection() {
    // The server refused the login: only the user's "Try Now" sends it again.
    if (offline_ && reconnect_schedule_->stopped())
        return false;
    // A connection that answered a moment ago is not asked again (a round trip per file of a
    // burst): only what the server sent meanwhile is read, which shows a close or a 421.
    if (last_reply_ms_ >= 0 &&
        clock_.elapsed() - last_reply_ms_ < timings_.probe_after_idle.count()) {
        bool open = false;
        {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            open = ftp->still_open();
        }
        if (open)
            return true;
        last_reply_ms_ = -1;
        return reconnect();
    }
    if (probe())
        return true;
    return reconnect();
}

bool LarkspanFTPEventHandlerWrapper::wait(std::chrono::milliseconds duration) {
    if (timings_.on_wait)
        timings_.on_wait(duration);
    return control_->wait(duration);
}

bool LarkspanFTPEventHandlerWrapper::reconnect() {
    reconnecting_ = true;
    report_status();
    struct Done {
        LarkspanFTPEventHandlerWrapper* self;
        ~Done() {
            self->reconnecting_ = false;
            self->report_status();
        }
    } done{this};
    // Whatever was lost, the server may have changed meanwhile (restored, replaced, emptied):
    // the reconnect is followed by a catch-up.
    lost_connection_ = true;
    reconnect_schedule_->cancel();
    log(QStringLiteral("Attempting to reconnect..."));
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        ftp->close();
    } catch (const std::exception&) {
        // Closing a broken connection may fail; it is replaced either way.
    }
    // Nobody is asked in the background: a certificate not trusted before fails the reconnect.
    using larkspan::session::CertificateTrust;
    const auto log_line = [this](const QString& line) { log(line); };
    const auto check =
        CertificateTrust::program().check(CertificateTrust::Mode::NeverAsk, nullptr, log_line);
    // A refused login is not sent again: the same password would be refused again, and servers
    // that lock accounts (or ban addresses) count every try.
    QString refused;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto client = std::make_shared<ftp::Client>();
        ftp = client;
        try {
            larkspan::session::open_connection(*client, ftp_host, ftp_user.value_or(QString()),
                                               ftp_pass.value_or(QString()),
                                               timings_.connection_timeout, check, log_line);
            log(QStringLiteral("Reconnection successful"));
            offline_ = false;
            reconnect_schedule_->reset();
            Q_EMIT connection_replaced(ftp);
            // Everything that waited for the connection goes now, whatever its age (files the
            // server refused keep their own schedule).
            if (!pending_.isEmpty() || !removals_.isEmpty())
                QTimer::singleShot(0, this, [this] { retry_pending(0, true); });
            // Changes may have gone unseen by the server meanwhile: compare again, after the
            // waiting files (unless a whole catch-up began meanwhile).
            QTimer::singleShot(0, this, [this] {
                if (lost_connection_) {
                    lost_connection_ = false;
                    catch_up();
                }
            });
            return true;
        } catch (const ftp::SecurityError& e) {
            client->close();
            log(QStringLiteral("Reconnection attempt %1 failed: ").arg(attempt) + error_text(e));
            // The usual closing line still follows, so that whatever watches for a reconnect
            // that gave up sees this one too.
            log(
                QStringLiteral("Reconnection stopped: another attempt cannot make the connection "
                               "secure"));
            break;
        } catch (const ftp::LoginRefused& e) {
            client->close();
            refused = error_text(e);
            log(QStringLiteral("Reconnection attempt %1 failed: ").arg(attempt) + refused);
            log(QStringLiteral("Reconnection stopped: the server refused the login: ") + refused);
            break;
        } catch (const std::exception& e) {
            client->close();
            log(QStringLiteral("Reconnection attempt %1 failed: ").arg(attempt) + error_text(e));
        }
        if (attempt < 3 && !wait(timings_.reconnect_wait))
            break;
    }
    log(QStringLiteral("Failed to reconnect after multiple attempts"));
    // Nothing is sent until the next try (or the user's "Try Now").
    offline_ = true;
    if (control_->abandoned())
        return false;
    if (refused.isEmpty())
        reconnect_schedule_->arm();
    else
        reconnect_schedule_->stop(larkspan::sync::login_refused_reason(refused));
    return false;
}

void LarkspanFTPEventHandlerWrapper::try_now() {
    if (control_->abandoned())
        return;
    // Waiting for the server, or stopped by a refused login: one reconnect now.
    if (offline_ || reconnect_schedule_->armed()) {
        reconnect();
        return;
    }
    retry_pending(0);
}
