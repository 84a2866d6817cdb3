#pragma once

// Texts of buttons and labels with their mnemonics ("&Connect": Alt+C), and the program's
// keyboard shortcuts.

#include <QChar>
#include <QKeySequence>
#include <QString>

class QAbstractButton;
class QLabel;

namespace larkspan::ui {

// The text as the user reads it: "&Connect" gives "Connect", "Save && Close" gives
// "Save & Close".
QString plain_text(const QString& text);
QString plain_text(const QAbstractButton* button);
QString plain_text(const QLabel* label);

// The letter that Alt plus it presses ("&Connect": 'c', lower case), or a null QChar when the
// text has none.
QChar mnemonic(const QString& text);

// The program's shortcuts, in one place so that they never clash.
namespace keys {
inline QKeySequence connect() {
    return QKeySequence(QStringLiteral("Ctrl+Shift+C"));
}
inline QKeySequence disconnect() {
    return QKeySequence(QStringLiteral("Ctrl+Shift+D"));
}
inline QKeySequence reload_remote_folders() {
    return QKeySequence(QKeySequence::Refresh);
}
inline QKeySequence upload_files() {
    return QKeySequence(QStringLiteral("Ctrl+U"));
}
}  // namespace keys

}  // namespace larkspan::ui
