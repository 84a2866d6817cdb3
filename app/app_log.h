#pragma once

#include <QString>

#include <memory>

namespace spdlog {
class logger;
}

namespace larkspan {

// The application log: INFO lines "YYYY-MM-DD HH:MM:SS,mmm - INFO - message" in local time,
// appended to `file`. Its folder is created private (0700) when missing; the log is written
// only in a folder that belongs to this user, and never through a symbolic link (the working
// folder may be one that others can write to). Writes are serialised across threads and
// flushed at once. When the log cannot be opened so, one line on standard error says why and
// the program goes on without a file log. Every record is one line: control characters in a
// message are made visible.
std::shared_ptr<spdlog::logger> make_app_logger(const QString& file);

void log_info(spdlog::logger& logger, const QString& message);
// A block of lines the program joined with line feeds (the merged session lines of a notification
// filter): one record per line, so the block reads as the lines it holds. Each line's own control
// characters are made visible, as in log_info.
void log_info_lines(spdlog::logger& logger, const QString& block);

}  // namespace larkspan
