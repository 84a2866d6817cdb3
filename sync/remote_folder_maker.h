#pragma once

// Makes a remote folder with every folder above it that is missing, as "mkdir -p" does.

#include "platform/ftp/ftp_client.h"

#include <QString>
#include <QStringList>

namespace larkspan::sync {

// MKD of each level of `folder` from the top ("/pub", "/pub/site" for "/pub/site"; "a", "a/b"
// for a relative "a/b"); a level the server refuses (most often: it exists) is passed over.
// Returns the folders made. Other errors (the connection lost, a name that cannot be sent)
// are thrown. The caller holds the client's lock.
QStringList make_remote_folder_levels(ftp::Client& client, const QString& folder);

}  // namespace larkspan::sync
