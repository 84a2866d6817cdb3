#pragma once

#include <QString>

namespace larkspan {

// Writes one diagnostic line (UTF-8) to standard output and flushes it.
void print_line(const QString& line);

}  // namespace larkspan
