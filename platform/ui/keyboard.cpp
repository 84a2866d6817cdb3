/*
 * Reads mnemonic markup in one pass from the left: a doubled ampersand is a literal one, a single
 * one marks the character after it.
 */
#include "platform/ui/keyboard.h"

#include <QAbstractButton>
#include <QLabel>

namespace larkspan::ui {

QString plain_text(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
                out.append(QLatin1Char('&'));
                // Steps over the second ampersand, which would otherwise count as a marker itself.
                ++i;
            }
            continue;
        }
        out.append(text.at(i));
    }
    return out;
}

QString plain_text(const QAbstractButton* button) {
    return button ? plain_text(button->text()) : QString();
}

QString plain_text(const QLabel* label) {
    return label ? plain_text(label->text()) : QString();
}

QChar mnemonic(const QString& text) {
    // Stops one short of the end so that i + 1 is a valid index; a lone trailing ampersand
    // therefore gives no mnemonic.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&'))
            continue;
        if (text.at(i + 1) == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return text.at(i + 1).toLower();
    }
    return {};
}

}  // namespace larkspan::ui
