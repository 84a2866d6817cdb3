#pragma once

#include <QUrl>

#include <functional>

namespace larkspan::help {

// Opens web pages and mail links in the desktop's browser or mail program. Every address the
// help windows open goes through here, so tests can record it instead.
using UrlOpener = std::function<bool(const QUrl&)>;

// Opens `url` through the current opener (the desktop's URL opener unless replaced). Only web
// and mail addresses are opened; anything else is refused. Returns whether it was opened.
bool open_url(const QUrl& url);

// Replaces the opener and returns the previous one; an empty opener restores the desktop's.
UrlOpener set_url_opener(UrlOpener opener);

}  // namespace larkspan::help
