#pragma once

#include "platform/ui/dialogs.h"

#include <QList>
#include <QQueue>

#include <map>

#include <functional>
#include <memory>
#include <optional>

namespace larkspan_test {

// One dialog the program asked for.
struct DialogCall {
    QString kind;  // "information", "warning", "critical", "question", "get_text",
                   // "save_file_name", ...
    QString title;
    QString text;  // message, prompt or caption
    QString initial;
};

// A dialog provider that answers from queued answers and records every call. With nothing
// queued it answers as if the user cancelled (No, no text, no file), so a test never blocks.
class ScriptedDialogs : public larkspan::ui::DialogProvider {
  public:
    QList<DialogCall> calls;
    QQueue<QMessageBox::StandardButton> question_answers;
    QQueue<std::optional<QString>> text_answers;
    QQueue<QString> file_answers;
    QQueue<QStringList> files_answers;

    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void critical(QWidget*, const QString& title, const QString& text) override;
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton) override;
    // Recorded as kind "choose" with the buttons joined by "|" as `initial`; answers the next
    // queued index, or -1 (closed without a pick) when none is queued.
    int choose(QWidget*, const QString& title, const QString& text, const QStringList& buttons,
               int default_index) override;
    QQueue<int> choice_answers;
    // Choices answered by title, before the queue and recorded in standing_calls instead of
    // calls: a question a suite does not test. ScopedDialogs answers "Send the password
    // unencrypted?" (asked before a first login in the clear) with "Always for this server",
    // as the user of a plain test server would; the suites that test it clear this.
    std::map<QString, int> standing_choices;
    QList<DialogCall> standing_calls;
    std::optional<QString> get_text(QWidget*, const QString& title, const QString& label,
                                    const QString& initial) override;
    QString save_file_name(QWidget*, const QString& caption, const QString& dir,
                           const QString& filter) override;
    QString open_file_name(QWidget*, const QString& caption, const QString& dir,
                           const QString& filter) override;
    QStringList open_file_names(QWidget*, const QString& caption, const QString& dir,
                                const QString& filter) override;
    QString existing_directory(QWidget*, const QString& caption, const QString& dir) override;
    // Records the menu's entries (text, joined by "|") and picks the entry named by the next
    // queued answer; none when nothing is queued.
    QAction* exec_menu(QMenu* menu, const QPoint& global_position) override;
    QQueue<QString> menu_answers;
    // Runs the program's own dialogs: each is handed to the next queued handler, which works
    // it like a user (typing, clicking) and returns its result; with none queued the dialog is
    // cancelled unseen. Recorded as kind "dialog" with the window title.
    int exec_dialog(QDialog* dialog) override;
    QQueue<std::function<int(QDialog*)>> dialog_answers;

    // Calls of one kind, in order.
    QList<DialogCall> of_kind(const QString& kind) const;
};

// Installs a ScriptedDialogs for the lifetime of this object and restores the previous provider.
class ScopedDialogs {
  public:
    ScopedDialogs();
    ~ScopedDialogs();
    ScriptedDialogs* operator->() { return dialogs_; }
    ScriptedDialogs& operator*() { return *dialogs_; }

  private:
    ScriptedDialogs* dialogs_;
    std::unique_ptr<larkspan::ui::DialogProvider> previous_;
};

}  // namespace larkspan_test
