#pragma once

#include <QString>

#include <ctime>
#include <functional>

namespace larkspan::session {

// The time stamp of a session log line, "YYYY-MM-DD HH:MM:SS" in local time.
//
// Reading the local time through QDateTime costs a look at the time zone file for every call
// when TZ is unset. Here the text is worked out once per second of wall-clock time and reused
// for every line of that second. Each new second is converted again by the C library, so a
// daylight-saving change (or a clock that steps back) shows in the very first line after it,
// and a change of the system's time zone within about a minute (the zone is read again at most
// once a minute).
class LogStamp {
  public:
    // Seconds since the epoch; the program uses the system clock.
    using Clock = std::function<std::time_t()>;

    LogStamp();
    explicit LogStamp(Clock clock);

    // The stamp for now.
    QString now();
    // The stamp for `seconds` since the epoch, in local time.
    QString at(std::time_t seconds);

  private:
    Clock clock_;
    std::time_t cached_second_ = -1;
    QString cached_text_;
    std::time_t zone_read_at_ = 0;
    bool zone_read_ = false;
};

}  // namespace larkspan::session
