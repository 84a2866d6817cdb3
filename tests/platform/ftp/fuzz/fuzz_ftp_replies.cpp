// libFuzzer entry point: server bytes through the reply framing, then every reply text through
// the parsers that read reply texts and listings. Only the client's own errors may come out.

#include "platform/ftp/ftp_errors.h"
#include "platform/ftp/ftp_protocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace larkspan::ftp;

namespace {

template <typename F>
void tolerate(F&& f) {
    try {
        f();
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks how the input is cut into reads, as a socket would deliver it.
    const std::size_t step = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    ReplyParser parser;
    std::vector<Reply> replies;
    tolerate([&] {
        for (std::size_t pos = 0; pos < n;) {
            const std::size_t len = std::min(step, n - pos);
            const bool first_only = (data[0] & 0x80) != 0;
            pos += first_only ? parser.feed(bytes + pos, len, replies, true)
                              : parser.feed(bytes + pos, len, replies);
        }
    });
    for (const Reply& r : replies) {
        if (r.code < 100 || r.code > 599 || r.lines.isEmpty()) {
            __builtin_trap();
        }
        const QString text = r.text();
        tolerate([&] { parse_pasv_reply(text); });
        tolerate([&] { parse_epsv_reply(text); });
        tolerate([&] { parse_pwd_reply(text); });
        tolerate([&] { parse_size_reply(r.lines.last()); });
        tolerate([&] { parse_host_port(r.lines.first().mid(4)); });
        tolerate([&] { encode_argument(text, "path"); });
    }
    const QByteArray raw(bytes, static_cast<int>(n));
    for (const QString& line : split_listing(raw)) {
        (void)parse_mlsd_line(line);
    }
    return 0;
}
