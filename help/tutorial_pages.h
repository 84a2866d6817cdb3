#pragma once

#include "help/help_links.h"

#include <QStringList>

namespace larkspan::help {

// The tutorial's eleven pages, each a complete HTML document with its own style, in tour
// order. The maker's addresses come from `links`.
QStringList tutorial_pages(const HelpLinks& links);

}  // namespace larkspan::help
