/*
 * Checks an address before handing it to the current opener, and reports refusals and failures on
 * the console.
 */
#include "help/url_opener.h"

#include "platform/ui/console.h"

#include <QDesktopServices>

#include <utility>

namespace larkspan::help {

namespace {

bool desktop_open(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

UrlOpener& current() {
    // Created on first use, so it is ready whichever caller comes first.
    static UrlOpener opener = desktop_open;
    return opener;
}

}  // namespace

bool open_url(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // An address without a scheme is refused too, since its scheme is empty.
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http") &&
                           scheme != QLatin1String("mailto"))) {
        larkspan::print_line(QStringLiteral("Not opening the address ") + url.toDisplayString() +
                             QStringLiteral(": only web and mail addresses are opened"));
        return false;
    }
    if (!current()(url)) {
        larkspan::print_line(QStringLiteral("Error opening ") + url.toDisplayString() +
                             QStringLiteral(": no program to open it was found"));
        return false;
    }
    return true;
}

UrlOpener set_url_opener(UrlOpener opener) {
    UrlOpener previous = std::move(current());
    // Calling an empty std::function throws, so the desktop's opener takes its place.
    current() = opener ? std::move(opener) : UrlOpener(desktop_open);
    return previous;
}

}  // namespace larkspan::help
