#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QWidget;

namespace larkspan::ui {

// Every message box, question, chooser and text input of the program goes through the current
// provider. The program installs the interactive one; tests install one that answers from a
// script, so no test ever waits on a modal dialog.
class DialogProvider {
  public:
    virtual ~DialogProvider() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void critical(QWidget* parent, const QString& title, const QString& text);
    virtual QMessageBox::StandardButton question(
        QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
        QMessageBox::StandardButton default_button = QMessageBox::NoButton);
    // A choice among `buttons` (left to right; the last one is the one that cancels: Escape and
    // closing the box pick it), with `text` shown as plain text. Returns the index of the
    // button picked, or -1 when the box was closed without a pick.
    virtual int choose(QWidget* parent, const QString& title, const QString& text,
                       const QStringList& buttons, int default_index);
    // The text entered, or nothing when the dialog was cancelled.
    virtual std::optional<QString> get_text(QWidget* parent, const QString& title,
                                            const QString& label, const QString& initial);
    // The chosen path, or an empty text when cancelled.
    virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter);
    virtual QString open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter);
    virtual QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter);
    virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& dir);
    // Pops up `menu` at the global position and returns the chosen action, or null.
    virtual QAction* exec_menu(QMenu* menu, const QPoint& global_position);
    // Runs one of the program's own dialogs modally; returns its result (QDialog::Accepted or
    // QDialog::Rejected).
    virtual int exec_dialog(QDialog* dialog);
};

// The provider in use (the interactive one unless a test installed another).
DialogProvider& dialogs();
// Installs `provider` and returns the one it replaces; passing null restores the interactive one.
std::unique_ptr<DialogProvider> set_dialog_provider(std::unique_ptr<DialogProvider> provider);

}  // namespace larkspan::ui
