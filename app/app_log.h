#pragma once

#include <QString>

#include <memory>

namespace spdlog {
class logger;
}

namespace larkspan {

// The application log: INFO lines "YYYY-MM-DD HH:MM:SS,mmm - INFO - message" in local time,
// appended to `file` (its folder is created when missing). Writes are serialised across
// threads and flushed at once. When the file cannot be opened the logger writes to standard
// error instead, so the program still starts.
std::shared_ptr<spdlog::logger> make_app_logger(const QString& file);

void log_info(spdlog::logger& logger, const QString& message);

}  // namespace larkspan
