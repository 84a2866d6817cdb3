// Fuzz entry point for the reading of LIST listings: arbitrary listing bytes are split into
// lines (as Latin-1 and as UTF-8) and each line read in the Unix form. A line that is read must
// give a known type letter and a non-empty name that ends the line (a link's name and target
// with " -> " between them); anything else is a fault.

#include "platform/ftp/ftp_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace larkspan::ftp;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void read_lines(const QByteArray& raw, bool utf8) {
    for (const QString& line : split_listing(raw, utf8)) {
        const auto entry = parse_unix_list_line(line);
        if (!entry) {
            continue;
        }
        check(QByteArray("-dlcbps").contains(entry->type));
        check(!entry->name.isEmpty());
        check(static_cast<QChar>(QLatin1Char(entry->type)) == line[0]);
        // The name (and a link's target) end the line; only a link has a target.
        check(line.endsWith(entry->name) ||
              (entry->type == 'l' &&
               line.endsWith(entry->name + QLatin1String(" -> ") + entry->link_target)));
        check(entry->type == 'l' || entry->link_target.isEmpty());
        check(entry->type != 'l' || !entry->name.contains(QLatin1String(" -> ")));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<int>(size));
    read_lines(raw, false);
    read_lines(raw, true);
    return 0;
}
