/*
 * Shows the program's modal Qt dialogs through one replaceable object. Callers reach it by
 * dialogs(); the methods hand their arguments to a Qt static function or run a box, menu or
 * dialog, and block in a nested event loop until the user answers. The object sits in a
 * function-local unique_ptr that set_dialog_provider() swaps, so a subclass can take over without
 * a change at the call sites.
 */
#include "platform/ui/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

namespace larkspan::ui {

void DialogProvider::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void DialogProvider::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void DialogProvider::critical(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

QMessageBox::StandardButton DialogProvider::question(QWidget* parent, const QString& title,
                                                     const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton default_button) {
    return QMessageBox::question(parent, title, text, buttons, default_button);
}

int DialogProvider::choose(QWidget* parent, const QString& title, const QString& text,
                           const QStringList& buttons, int default_index) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    // Texts may carry what a server sent: never read as markup.
    box.setTextFormat(Qt::PlainText);
    // Same order as `buttons`, so a position in this list is the index to return.
    QList<QAbstractButton*> added;
    for (int i = 0; i < buttons.size(); ++i) {
        // The last of several buttons gets the reject role, while a single one is an accept button
        // that Escape still picks: three buttons get accept, accept, reject.
        const bool last = i == buttons.size() - 1;
        added.append(box.addButton(buttons[i], last && buttons.size() > 1
                                                   ? QMessageBox::RejectRole
                                                   : QMessageBox::AcceptRole));
    }
    if (!added.isEmpty())
        box.setEscapeButton(added.last());
    // An index outside the list, such as -1, leaves the default button to Qt.
    if (default_index >= 0 && default_index < added.size())
        box.setDefaultButton(qobject_cast<QPushButton*>(added[default_index]));
    box.exec();
    // Escape counts as a click on the last button, so with three buttons it gives 2. An empty
    // `buttons` gives -1, because the OK button Qt then adds by itself is not in the list.
    return added.indexOf(box.clickedButton());
}

std::optional<QString> DialogProvider::get_text(QWidget* parent, const QString& title,
                                                const QString& label, const QString& initial) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // The flag tells a cancel (nullopt) from an empty field that was accepted (an empty string).
    if (!ok)
        return std::nullopt;
    return text;
}

QString DialogProvider::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString DialogProvider::open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList DialogProvider::open_file_names(QWidget* parent, const QString& caption,
                                            const QString& dir, const QString& filter) {
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString DialogProvider::existing_directory(QWidget* parent, const QString& caption,
                                           const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

QAction* DialogProvider::exec_menu(QMenu* menu, const QPoint& global_position) {
    return menu->exec(global_position);
}

int DialogProvider::exec_dialog(QDialog* dialog) {
    return dialog->exec();
}

namespace {
// Hands out the unique_ptr itself, so that its object can be swapped. It is filled on first use
// and never left null, which lets dialogs() dereference it unchecked.
std::unique_ptr<DialogProvider>& current() {
    static std::unique_ptr<DialogProvider> provider = std::make_unique<DialogProvider>();
    return provider;
}
}  // namespace

DialogProvider& dialogs() {
    return *current();
}

std::unique_ptr<DialogProvider> set_dialog_provider(std::unique_ptr<DialogProvider> provider) {
    if (!provider)
        provider = std::make_unique<DialogProvider>();
    // From here `provider` holds the previous object, which passes to the caller: dropping the
    // result destroys it, and references taken earlier from dialogs() then dangle.
    std::swap(current(), provider);
    return provider;
}

}  // namespace larkspan::ui
