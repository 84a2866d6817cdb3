/*
 * Stands in for the program's dialogs during a test. Each request is recorded first and then
 * answered from a queue the suite filled beforehand, in the order the answers were queued. An
 * empty queue gives the answer of a user who cancelled. A scoped guard installs such a provider
 * and puts the earlier one back when it ends.
 */
#include "support/scripted_dialogs.h"

#include <QAction>
#include <QDialog>
#include <QMenu>

namespace larkspan_test {

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text) {
    calls.append({QStringLiteral("information"), title, text, {}});
}

void ScriptedDialogs::warning(QWidget*, const QString& title, const QString& text) {
    calls.append({QStringLiteral("warning"), title, text, {}});
}

void ScriptedDialogs::critical(QWidget*, const QString& title, const QString& text) {
    calls.append({QStringLiteral("critical"), title, text, {}});
}

QMessageBox::StandardButton ScriptedDialogs::question(QWidget*, const QString& title,
                                                      const QString& text,
                                                      QMessageBox::StandardButtons,
                                                      QMessageBox::StandardButton) {
    calls.append({QStringLiteral("question"), title, text, {}});
    // The offered buttons and the default are ignored: an empty queue gives No even if the caller
    // never offered it.
    return question_answers.isEmpty() ? QMessageBox::No : question_answers.dequeue();
}

int ScriptedDialogs::choose(QWidget*, const QString& title, const QString& text,
                            const QStringList& buttons, int) {
    // The title must match exactly. A hit returns before `calls` and `choice_answers` are touched,
    // so it cannot shift a suite's counts or use up an answer meant for another question.
    if (const auto standing = standing_choices.find(title); standing != standing_choices.end()) {
        standing_calls.append(
            {QStringLiteral("choose"), title, text, buttons.join(QLatin1Char('|'))});
        return standing->second;
    }
    calls.append({QStringLiteral("choose"), title, text, buttons.join(QLatin1Char('|'))});
    return choice_answers.isEmpty() ? -1 : choice_answers.dequeue();
}

std::optional<QString> ScriptedDialogs::get_text(QWidget*, const QString& title,
                                                 const QString& label, const QString& initial) {
    calls.append({QStringLiteral("get_text"), title, label, initial});
    // The queue holds optionals, so a suite can queue nullopt to cancel one prompt between two
    // answered ones.
    return text_answers.isEmpty() ? std::nullopt : text_answers.dequeue();
}

QString ScriptedDialogs::save_file_name(QWidget*, const QString& caption, const QString& dir,
                                        const QString&) {
    calls.append({QStringLiteral("save_file_name"), caption, caption, dir});
    // This queue also serves open_file_name() and existing_directory(), so answers must be queued
    // in the order the pickers open.
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

QString ScriptedDialogs::open_file_name(QWidget*, const QString& caption, const QString& dir,
                                        const QString&) {
    calls.append({QStringLiteral("open_file_name"), caption, caption, dir});
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

QStringList ScriptedDialogs::open_file_names(QWidget*, const QString& caption, const QString& dir,
                                             const QString&) {
    calls.append({QStringLiteral("open_file_names"), caption, caption, dir});
    return files_answers.isEmpty() ? QStringList() : files_answers.dequeue();
}

QString ScriptedDialogs::existing_directory(QWidget*, const QString& caption, const QString& dir) {
    calls.append({QStringLiteral("existing_directory"), caption, caption, dir});
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

QAction* ScriptedDialogs::exec_menu(QMenu* menu, const QPoint&) {
    // Submenus are not entered, and a plain separator adds an empty text: Open, separator, Delete
    // is recorded as "Open||Delete".
    QStringList texts;
    for (QAction* action : menu->actions())
        texts.append(action->text());
    calls.append({QStringLiteral("menu"), menu->title(), texts.join(QLatin1Char('|')), {}});
    if (menu_answers.isEmpty())
        return nullptr;
    // The answer is used up even when no entry has exactly this text; the menu then ends as if
    // dismissed.
    const QString wanted = menu_answers.dequeue();
    for (QAction* action : menu->actions()) {
        if (action->text() == wanted)
            return action;
    }
    return nullptr;
}

QList<DialogCall> ScriptedDialogs::of_kind(const QString& kind) const {
    QList<DialogCall> out;
    for (const auto& call : calls) {
        if (call.kind == kind)
            out.append(call);
    }
    return out;
}

ScopedDialogs::ScopedDialogs() {
    auto scripted = std::make_unique<ScriptedDialogs>();
    // Kept before the move below, which gives up ownership; the pointer is valid only while the
    // provider stays installed.
    dialogs_ = scripted.get();
    dialogs_->standing_choices[QStringLiteral("Send the password unencrypted?")] = 0;
    previous_ = larkspan::ui::set_dialog_provider(std::move(scripted));
}

ScopedDialogs::~ScopedDialogs() {
    // Nested guards must end in reverse order, since each puts back the provider it found.
    larkspan::ui::set_dialog_provider(std::move(previous_));
}

int ScriptedDialogs::exec_dialog(QDialog* dialog) {
    calls.append({QStringLiteral("dialog"), dialog->windowTitle(), {}, {}});
    if (dialog_answers.isEmpty())
        return QDialog::Rejected;
    // The handler leaves the queue before it runs, so a dialog opened from inside it takes the
    // next one.
    return dialog_answers.dequeue()(dialog);
}

}  // namespace larkspan_test
