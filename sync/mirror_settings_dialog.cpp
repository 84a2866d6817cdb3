/*
 * Builds the form for the mirror settings and moves their values between the widgets and the
 * database. The constructor creates the widgets, then fills them from one loaded MirrorSettings;
 * save() makes the opposite trip, collecting the widgets into a new MirrorSettings that is stored
 * as a whole. OK closes the dialog only after save() reports success, so a failed write leaves the
 * user's input on the screen.
 */
#include "sync/mirror_settings_dialog.h"

#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window_fit.h"
#include "storage/mirror_store.h"
#include "storage/paths.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace larkspan::sync {

// database_ is settled once here, so the load below and a later save() address the same file even
// when the caller gave no name.
MirrorSettingsDialog::MirrorSettingsDialog(QWidget* parent, const QString& database)
    : QDialog(parent),
      database_(database.isEmpty() ? larkspan::storage::master_db_file() : database) {
    setWindowTitle(QStringLiteral("Mirror Settings"));
    auto* layout = new QVBoxLayout(this);
    auto* patterns_label = new QLabel(
        QStringLiteral("&Names not mirrored (one pattern a line; * and ? are wildcards, a "
                       "pattern ending in / names a folder):"),
        this);
    patterns_label->setWordWrap(true);
    layout->addWidget(patterns_label);
    patterns_edit = new QPlainTextEdit(this);
    // A label's mnemonic works only through its buddy: without this line Alt+N would not move the
    // focus to the editor.
    patterns_label->setBuddy(patterns_edit);
    layout->addWidget(patterns_edit);
    auto* defaults = new QPushButton(QStringLiteral("&Restore Defaults"), this);
    // Replaces just the text of the editor. Nothing is stored until OK, so Cancel still drops the
    // defaults, and the other settings keep what the form shows.
    connect(defaults, &QPushButton::clicked, this, [this] {
        patterns_edit->setPlainText(
            larkspan::storage::MirrorSettings::default_patterns().join(QLatin1Char('\n')));
    });
    layout->addWidget(defaults, 0, Qt::AlignLeft);
    catch_up_check = new QCheckBox(
        QStringLiteral("Com&pare the folders with the server when a monitor starts"), this);
    layout->addWidget(catch_up_check);
    delete_extras_check =
        new QCheckBox(QStringLiteral("&Delete files on the server that have no local copy"), this);
    layout->addWidget(delete_extras_check);
    // A mass deletion (most often a mistake: a folder emptied, a wrong command) waits for the
    // user's answer.
    // On two rows, so that the dialog fits a small screen.
    auto* mass = new QHBoxLayout;
    auto* files_label = new QLabel(QStringLiteral("&Ask before deleting more than"), this);
    mass->addWidget(files_label);
    mass_files_spin = new QSpinBox(this);
    // The range has to be set before the value is: a QSpinBox starts with 0 to 99 and would cut a
    // stored 500 down to 99, which OK would then write back.
    mass_files_spin->setRange(0, 1000000);
    files_label->setBuddy(mass_files_spin);
    mass->addWidget(mass_files_spin);
    mass->addWidget(new QLabel(QStringLiteral("files on the server at once,"), this));
    mass->addStretch(1);
    layout->addLayout(mass);
    auto* share = new QHBoxLayout;
    auto* percent_label = new QLabel(QStringLiteral("or &more than"), this);
    share->addWidget(percent_label);
    mass_percent_spin = new QSpinBox(this);
    mass_percent_spin->setRange(0, 100);
    mass_percent_spin->setSuffix(QStringLiteral(" %"));
    percent_label->setBuddy(mass_percent_spin);
    share->addWidget(mass_percent_spin);
    share->addWidget(new QLabel(QStringLiteral("of the files sent"), this));
    share->addStretch(1);
    layout->addLayout(share);
    resume_check = new QCheckBox(
        QStringLiteral("R&esume mirrors at start: the mirrors still running when the program "
                       "ended start again"),
        this);
    layout->addWidget(resume_check);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // With their mnemonics, whatever the desktop's own texts.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("&Cancel"));
    // save() has already shown its own error when it returns false, so here it is enough to leave
    // the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (save())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    larkspan::storage::MirrorSettings settings;
    // What the form shows if the load below throws: the assignment is then never made, and these
    // patterns stay together with the struct's own initial values.
    settings.excluded_patterns = larkspan::storage::MirrorSettings::default_patterns();
    try {
        settings = larkspan::storage::mirror_settings(database_);
    } catch (const std::exception& e) {
        // Reported from inside the constructor, before the caller can show the dialog;
        // construction then goes on with the fallback values.
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                         QStringLiteral("Unexpected error: ") + error_text(e));
    }
    // One pattern a line, joined with the same character at which save() splits the text again.
    patterns_edit->setPlainText(settings.excluded_patterns.join(QLatin1Char('\n')));
    catch_up_check->setChecked(settings.catch_up_at_start);
    delete_extras_check->setChecked(settings.delete_remote_extras);
    mass_files_spin->setValue(settings.mass_deletion_files);
    mass_percent_spin->setValue(settings.mass_deletion_percent);
    resume_check->setChecked(settings.resume_at_start);
    resize(620, 440);
    larkspan::ui::fit_to_screen(this);
}

// Patterns are not checked: what is left of each line after trimming is stored in the order typed,
// duplicates included. A storage error is turned into a message and the result false, so no
// std::exception from the store leaves this method.
bool MirrorSettingsDialog::save() {
    larkspan::storage::MirrorSettings settings;
    for (const QString& line : patterns_edit->toPlainText().split(QLatin1Char('\n'))) {
        // "  *.tmp " is kept as "*.tmp", an empty line adds nothing, and spaces inside a name
        // stay.
        if (!line.trimmed().isEmpty())
            settings.excluded_patterns.append(line.trimmed());
    }
    settings.catch_up_at_start = catch_up_check->isChecked();
    settings.delete_remote_extras = delete_extras_check->isChecked();
    settings.mass_deletion_files = mass_files_spin->value();
    settings.mass_deletion_percent = mass_percent_spin->value();
    settings.resume_at_start = resume_check->isChecked();
    try {
        larkspan::storage::store_mirror_settings(database_, settings);
        return true;
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                         QStringLiteral("Unexpected error: ") + error_text(e));
        return false;
    }
}

// The dialog's result is not needed, since the OK handler has already saved by then. The delete
// relies on exec_dialog() returning only when the dialog is finished; without it each opened
// dialog would stay with its parent until that is destroyed.
void show_mirror_settings(QWidget* parent) {
    auto* dialog = new MirrorSettingsDialog(parent);
    larkspan::ui::dialogs().exec_dialog(dialog);
    delete dialog;
}

}  // namespace larkspan::sync
