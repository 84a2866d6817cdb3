/*
 * Prints whole UTF-8 lines to standard output under one lock, so that threads cannot mix them.
 */
#include "app/console.h"

#include <iostream>
#include <mutex>

namespace larkspan {

void print_line(const QString& line) {
    static std::mutex mutex;
    const QByteArray utf8 = line.toUtf8();
    std::lock_guard<std::mutex> lock(mutex);
    std::cout.write(utf8.constData(), utf8.size());
    std::cout << '\n' << std::flush;
}

}  // namespace larkspan
