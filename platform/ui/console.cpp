#include "platform/ui/console.h"

#include <iostream>
#include <mutex>

namespace larkspan {

namespace {

bool shown_as_code(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// A surrogate that is not half of a pair: no character at all, such as a byte of a server's
// name that is not valid UTF-8 (held as U+DC80..U+DCFF).
bool lone_surrogate(const QString& text, int i) {
    const QChar ch = text[i];
    if (ch.isHighSurrogate())
        return i + 1 >= text.size() || !text[i + 1].isLowSurrogate();
    if (ch.isLowSurrogate())
        return i == 0 || !text[i - 1].isHighSurrogate();
    return false;
}

}  // namespace

QString visible_text(const QString& text) {
    bool plain = true;
    for (int i = 0; i < text.size(); ++i) {
        if (shown_as_code(text[i].unicode()) || lone_surrogate(text, i)) {
            plain = false;
            break;
        }
    }
    if (plain)
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (shown_as_code(ch.unicode())) {
            out += QStringLiteral("[U+") +
                   QString::number(ch.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')) +
                   QLatin1Char(']');
        } else if (lone_surrogate(text, i)) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += ch;
        }
    }
    return out;
}

void print_line(const QString& line) {
    static std::mutex mutex;
    const QByteArray utf8 = visible_text(line).toUtf8();
    std::lock_guard<std::mutex> lock(mutex);
    std::cout.write(utf8.constData(), utf8.size());
    std::cout << '\n' << std::flush;
}

QString error_text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace larkspan
