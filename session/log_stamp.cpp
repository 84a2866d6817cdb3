#include "session/log_stamp.h"

#include <cstdio>
#include <ctime>

namespace larkspan::session {

namespace {

constexpr std::time_t kZoneReadInterval = 60;

std::time_t system_seconds() {
    timespec ts{};
    // Served without a system call on Linux.
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

}  // namespace

LogStamp::LogStamp() : LogStamp(&system_seconds) {}

LogStamp::LogStamp(Clock clock) : clock_(std::move(clock)) {}

QString LogStamp::now() {
    return at(clock_());
}

QString LogStamp::at(std::time_t seconds) {
    if (seconds == cached_second_)
        return cached_text_;
    // The zone is taken from the system again now and then: a user who changes the time zone
    // of the machine sees it in the log without restarting. Between two reads, each second is
    // still converted with the zone's full rules, daylight-saving changes included.
    if (!zone_read_ || seconds < zone_read_at_ || seconds - zone_read_at_ >= kZoneReadInterval) {
        ::tzset();
        zone_read_ = true;
        zone_read_at_ = seconds;
    }
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return QStringLiteral("0000-00-00 00:00:00");
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached_second_ = seconds;
    cached_text_ = QString::fromLatin1(text);
    return cached_text_;
}

}  // namespace larkspan::session
