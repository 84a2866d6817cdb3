#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace larkspan::help {

// The maker's addresses that the help windows show and open. They are settings of the build
// (see help/CMakeLists.txt).
struct HelpLinks {
    QString support_email;
    QUrl product_page;
    QUrl donation_page;
    QUrl maker_site;
    // The link buttons of the tutorial's last page, in order: LinkedIn, Facebook, Twitter,
    // YouTube, GitHub.
    struct Social {
        QString label;
        QUrl url;
    };
    QList<Social> social_pages;
};

const HelpLinks& help_links();

}  // namespace larkspan::help
