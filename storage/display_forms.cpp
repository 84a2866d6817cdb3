/*
 * Builds the texts that name logins and quick connects, and takes two of those forms apart again.
 * Each parser splits at the separator its builder writes, so the two must change together. No
 * state is kept between calls, and a text of the wrong shape yields an empty optional, not a
 * partial result.
 */
#include "storage/display_forms.h"

#include <QHash>
#include <QStringList>

namespace larkspan::storage {

QString login_key(const QString& username, const QString& host) {
    return username + QStringLiteral("@@") + host;
}

std::optional<LoginKey> parse_login_key(const QString& text) {
    const QStringList pieces = text.split(QStringLiteral("@@"));
    if (pieces.size() != 2)
        return std::nullopt;
    return LoginKey{pieces[0], pieces[1]};
}

QString quick_connect_label(const QString& username, const QString& host,
                            const QString& local_folder, const QString& remote_folder) {
    return connection_label(username, host) + QStringLiteral(" | ") + local_folder +
           QStringLiteral(" | ") + remote_folder;
}

std::optional<QuickConnectLabel> parse_quick_connect_label(const QString& text) {
    // A folder that itself contains " | " makes more than three pieces, and the whole text is then
    // refused.
    const QStringList pieces = text.split(QStringLiteral(" | "));
    if (pieces.size() != 3)
        return std::nullopt;
    const QString& connection = pieces[0];
    // Splitting at the last "@" lets the user name hold one: "a@b@c" gives user "a@b" and host
    // "c".
    const int at = connection.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return std::nullopt;
    return QuickConnectLabel{connection.left(at), connection.mid(at + 1), pieces[1], pieces[2]};
}

QString connection_label(const QString& username, const QString& host) {
    return username + QLatin1Char('@') + host;
}

namespace {
const QString kNameSeparator = QStringLiteral(" \u2014 ");
}  // namespace

QString named_text(const QString& name, const QString& text) {
    return name.isEmpty() ? text : name + kNameSeparator + text;
}

QStringList distinct_texts(const QStringList& texts) {
    QStringList out;
    QHash<QString, int> seen;
    for (const QString& text : texts) {
        // For the texts a, b, a the counts are 1, 1, 2, so the result is a, b, a (2).
        const int n = ++seen[text];
        out.append(n == 1 ? text : text + QStringLiteral(" (%1)").arg(n));
    }
    return out;
}

QString password_mask(const QString& password) {
    int characters = 0;
    for (int i = 0; i < password.size(); ++i) {
        if (password[i].isHighSurrogate() && i + 1 < password.size() &&
            password[i + 1].isLowSurrogate())
            ++i;
        ++characters;
    }
    return QString(characters, QLatin1Char('*'));
}

}  // namespace larkspan::storage
