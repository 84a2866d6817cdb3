#include "platform/ui/console.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace larkspan {

namespace {

// Control characters (C0, DEL, C1 with U+0085 NEXT LINE), the line and paragraph separators
// U+2028 and U+2029 (line breaks to a text widget), the characters without width that hide
// inside a name (U+200B-U+200D, U+2060 WORD JOINER, U+FEFF) and those that reorder text (the
// marks U+061C, U+200E, U+200F, the embeddings and overrides U+202A-U+202E and the isolates
// U+2066-U+2069).
bool shown_as_code(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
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

namespace {

// Lines of the current event-loop turn, written together when the turn's posted events are
// handled: one `write` a turn instead of one a line. Never more than this many bytes wait.
constexpr std::size_t kMaxWaitingBytes = 64 * 1024;

struct Echo {
    std::mutex mutex;
    std::string waiting;
    bool write_posted = false;
    bool exit_hooks = false;
};

Echo& echo() {
    static Echo* e = new Echo;  // never destroyed: lines may be printed during exit
    return *e;
}

void write_waiting_locked(Echo& e) {
    if (e.waiting.empty())
        return;
    std::cout.write(e.waiting.data(), static_cast<std::streamsize>(e.waiting.size()));
    std::cout.flush();
    e.waiting.clear();
    if (e.waiting.capacity() > kMaxWaitingBytes)
        e.waiting.shrink_to_fit();
}

void write_waiting() {
    Echo& e = echo();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.write_posted = false;
    write_waiting_locked(e);
}

}  // namespace

void print_line(const QString& line) {
    print_shown_line(visible_text(line));
}

void print_shown_line(const QString& shown) {
    const QByteArray utf8 = shown.toUtf8();
    Echo& e = echo();
    QCoreApplication* app = QCoreApplication::instance();
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        e.waiting.append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        e.waiting.push_back('\n');
        // Without an event loop to end the turn, or while the program closes, the line is
        // written at once.
        if (!app || QCoreApplication::closingDown() || e.waiting.size() >= kMaxWaitingBytes) {
            write_waiting_locked(e);
            return;
        }
        if (!e.exit_hooks) {
            // Whatever waits is written before the program quits.
            e.exit_hooks = true;
            qAddPostRoutine(write_waiting);
            std::atexit(write_waiting);
        }
        if (!e.write_posted)
            e.write_posted = post = true;
    }
    if (post)
        QMetaObject::invokeMethod(app, write_waiting, Qt::QueuedConnection);
}

void flush_console() {
    write_waiting();
}

QString error_text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace larkspan
