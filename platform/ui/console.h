#pragma once

#include <QString>

#include <exception>

namespace larkspan {

// Writes one diagnostic line (UTF-8) to standard output, with its control characters made
// visible (see visible_text), so that it stays one line and sends no terminal escape sequence.
// The lines of one event-loop turn are written together, in order, and flushed when the turn's
// posted events are handled (at once when there is no application object or it is closing
// down, when 64 KiB wait, and before the program quits).
void print_line(const QString& line);
// print_line for a text that visible_text already made: `shown` is written as it is.
void print_shown_line(const QString& shown);
// Writes and flushes the lines that wait now.
void flush_console();

// `text` as it may be shown: control characters (line breaks, escape, C1 controls), the line and
// paragraph separators, the characters without width (zero-width space, joiners, word joiner,
// byte order mark) and the characters that reorder text (bidirectional overrides, embeddings,
// isolates and marks) are written as their code in brackets, such as "[U+000A]", "[U+2028]" or
// "[U+202E]"; a lone surrogate (a byte of a server's name that is not valid UTF-8) is shown as
// U+FFFD; everything else is kept.
// Only for showing: names keep their own characters in commands and paths.
QString visible_text(const QString& text);

// The text of a caught error, as the program reports it after its fixed wording.
QString error_text(const std::exception& e);

}  // namespace larkspan
