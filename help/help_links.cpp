/*
 * Turns the address settings of the build into one shared HelpLinks value.
 */
#include "help/help_links.h"

#include "help_settings.h"

namespace larkspan::help {

const HelpLinks& help_links() {
    // Built once, on the first call, and shared by reference afterwards. The values are matched to
    // the struct's fields by position, so both orders must change together.
    static const HelpLinks links{
        QStringLiteral(LARKSPAN_SUPPORT_EMAIL),
        QUrl(QStringLiteral(LARKSPAN_PRODUCT_URL)),
        QUrl(QStringLiteral(LARKSPAN_DONATION_URL)),
        QUrl(QStringLiteral(LARKSPAN_MAKER_URL)),
        {{QStringLiteral("LinkedIn"), QUrl(QStringLiteral(LARKSPAN_LINKEDIN_URL))},
         {QStringLiteral("Facebook"), QUrl(QStringLiteral(LARKSPAN_FACEBOOK_URL))},
         {QStringLiteral("Twitter"), QUrl(QStringLiteral(LARKSPAN_TWITTER_URL))},
         {QStringLiteral("YouTube"), QUrl(QStringLiteral(LARKSPAN_YOUTUBE_URL))},
         {QStringLiteral("GitHub"), QUrl(QStringLiteral(LARKSPAN_GITHUB_URL))}},
    };
    return links;
}

}  // namespace larkspan::help
