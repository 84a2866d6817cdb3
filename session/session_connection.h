#pragma once

#include <memory>

namespace larkspan::ftp {
class Client;
}

// The one FTP control connection a session tab holds after a successful login. It is shared,
// under its own lock, by the tab, its tree loads, its folder monitors and the upload window.
using SessionConnection = std::shared_ptr<larkspan::ftp::Client>;
