/*
 * Fills the quick connect table from storage and turns its buttons into storage writes, with a
 * modal editor for the fields. For an edit, a table row becomes a record, joined by the password
 * read by id, and the editor writes each section itself. For an addition the editor only collects
 * values, and the manager inserts them once the dialog is accepted. After a change the table is
 * reloaded and the nearest session directory among the parents is told. The editor keeps its
 * sections and their input records in two lists matched by index.
 */
#include "managers/quick_connect_manager.h"

#include "platform/ui/dialogs.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_fit.h"
#include "session/session_directory.h"
#include "storage/password.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace storage = larkspan::storage;

namespace {

const QString kDatabaseError = QStringLiteral("Database Error");

// The clear password of a quick connect; one that cannot be turned back gives an empty field,
// to be typed anew.
QString clear_password_of(qint64 id) {
    const auto stored = storage::stored_quick_connect_password(id);
    if (!stored)
        return {};
    // Only PasswordError ends here; any other exception passes through the edit callback to
    // edit_selected, which reports it and opens no further editors.
    try {
        return storage::unprotect_password(*stored);
    } catch (const storage::PasswordError&) {
        return {};
    }
}

}  // namespace

// The order of these headers is a contract: load_quick_connects fills the columns and
// edit_selected_quick_connects reads them back by position. The base constructor has already made
// the table and buttons that the body uses.
LarkspanQuickConnectManager::LarkspanQuickConnectManager(QWidget* parent)
    : LarkspanRecordManager(
          parent, QStringLiteral("Quick Connect Manager"),
          {QStringLiteral("Host"), QStringLiteral("Username"), QStringLiteral("Local Folder"),
           QStringLiteral("Remote Folder"), QStringLiteral("Name")},
          QStringLiteral("Add Quick Connect"), QStringLiteral("quick connects")) {
    load_quick_connects();
    connect(add_button, &QPushButton::clicked, this, [this] { add_quick_connect(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { edit_selected_quick_connects(); });
    connect(delete_button, &QPushButton::clicked, this,
            [this] { delete_selected_quick_connects(); });
}

void LarkspanQuickConnectManager::load_quick_connects() {
    try {
        // The rows are gathered in full before the table is touched, so a failed read leaves the
        // old rows in view.
        std::vector<LarkspanRecordTable::Row> rows;
        for (const auto& record : storage::all_quick_connects()) {
            rows.push_back({record.id,
                            {record.host, record.username, record.local_folder,
                             record.remote_folder, record.name}});
        }
        table->set_rows(rows);
    } catch (const std::exception& e) {
        report_failure(e, kDatabaseError, QStringLiteral("Failed to load quick connects: "));
    }
}

// Storage gets the ids in one call, and the reload hook runs only if that call does not throw, so
// sessions hear only of a completed deletion.
void LarkspanQuickConnectManager::delete_selected_quick_connects() {
    delete_selected(Take::SelectedAndTicked,
                    {kDatabaseError, QStringLiteral("Failed to delete selected quick connects: ")},
                    storage::delete_quick_connects, [this] { reload_after_change(); });
}

void LarkspanQuickConnectManager::edit_selected_quick_connects() {
    edit_selected(
        Take::SelectedAndTicked,
        {kDatabaseError, QStringLiteral("Failed to edit selected quick connects: ")},
        [this](const SelectedRecord& record) {
            // Built by position: texts 0 and 1 are host and user name, 2 and 3 the folders, 4 the
            // name. The password has no column, so it is read from storage by id and put third,
            // where QuickConnectRecord declares it.
            const QuickConnectRecord fields{record.texts.value(0),        record.texts.value(1),
                                            clear_password_of(record.id), record.texts.value(2),
                                            record.texts.value(3),        record.id,
                                            record.texts.value(4)};
            // Any dialog result counts as done, so closing one editor leads on to the next record;
            // only the loss of this window gives false and ends the run.
            LarkspanEditQuickConnectDialog editor(this, {fields});
            // The editor writes what the user saves.
            return run_dialog(&editor).has_value();
        },
        [this] { reload_after_change(); });
}

void LarkspanQuickConnectManager::add_quick_connect() {
    // The editor lives on the stack and takes no Qt parent, so it is not deleted along with this
    // window if that is destroyed while the dialog runs.
    LarkspanEditQuickConnectDialog editor(this, {}, LarkspanEditQuickConnectDialog::Mode::Add);
    // No result means this window is gone, so none of its members may be touched after that.
    const auto result = run_dialog(&editor);
    if (!result)
        return;
    if (*result == QDialog::Accepted) {
        try {
            const QuickConnectRecord data = editor.get_data().value(0);
            storage::add_quick_connect(data.host, data.username, data.password, data.local_folder,
                                       data.remote_folder, data.name);
        } catch (const std::exception& e) {
            report_failure(e, kDatabaseError, QStringLiteral("Failed to add new quick connect: "));
            return;
        }
        reload_after_change();
        return;
    }
    // A cancelled dialog reloads the table too, which discards text changed in its cells, but
    // sessions are not told because nothing was stored.
    load_quick_connects();
}

void LarkspanQuickConnectManager::reload_after_change() {
    load_quick_connects();
    // The climb starts at this window and stops at the first SessionDirectory or at the top. It
    // works although this is a window of its own, since the window flag leaves the parent link in
    // place. With no directory above, only the table is refreshed.
    for (QWidget* w = this; w; w = w->parentWidget()) {
        if (auto* directory = dynamic_cast<larkspan::session::SessionDirectory*>(w)) {
            directory->quick_connects_changed();
            break;
        }
    }
}

// ---- Editor ----

LarkspanEditQuickConnectDialog::LarkspanEditQuickConnectDialog(
    QWidget*, const QList<QuickConnectRecord>& quick_connects, Mode mode)
    : QDialog(nullptr), mode_(mode) {
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(mode == Mode::Add ? QStringLiteral("Add Quick Connect")
                                     : QStringLiteral("Edit Quick Connects"));
    setGeometry(100, 100, 500, 600);
    larkspan::ui::fit_to_screen(this);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    sections_layout_ = new QVBoxLayout(content);
    scroll->setWidget(content);
    layout->addWidget(scroll);

    if (mode_ == Mode::Add) {
        add_quick_connect_section(QuickConnectRecord{});
        cancel_button = new QPushButton(QStringLiteral("&Cancel"), this);
        connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
        layout->addWidget(cancel_button);
    } else {
        for (const QuickConnectRecord& record : quick_connects)
            add_quick_connect_section(record);
        save_all_button = new QPushButton(QStringLiteral("Save &All"), this);
        connect(save_all_button, &QPushButton::clicked, this, [this] { save_all(); });
        layout->addWidget(save_all_button);
    }
    // Takes up the spare height so that a few sections stay at the top. It must remain the last
    // item, which add_quick_connect_section sees to.
    sections_layout_->addStretch(1);
}

void LarkspanEditQuickConnectDialog::add_quick_connect_section(const QuickConnectRecord& record) {
    // Taken before either list grows. records_ and quick_connect_widgets must each gain one entry
    // per call, since save_quick_connect and get_data pair them by index.
    const int index = quick_connect_widgets.size();
    records_.append(record);

    Section section;
    section.frame = new QFrame();
    section.frame->setFrameShape(QFrame::Box);
    section.frame->setFrameShadow(QFrame::Plain);
    auto* grid = new QGridLayout(section.frame);
    auto field = [&section](const QString& text) {
        auto* input = new QLineEdit(section.frame);
        input->setText(text);
        return input;
    };
    section.host_input = field(record.host);
    section.username_input = field(record.username);
    section.password_input = field(record.password);
    section.password_input->setEchoMode(QLineEdit::Password);
    section.local_folder_input = field(record.local_folder);
    section.remote_folder_input = field(record.remote_folder);
    section.name_input = field(record.name);
    section.name_input->setPlaceholderText(
        QStringLiteral("Optional, to tell quick connects apart"));
    section.select_folder_button = new QPushButton(QStringLiteral("Select &Folder"), section.frame);
    section.save_button = new QPushButton(QStringLiteral("&Save"), section.frame);
    // Several sections share these mnemonics: Alt plus the letter goes from one to the next.
    const auto label = [&section](const QString& text, QWidget* field) {
        auto* label = new QLabel(text, section.frame);
        label->setBuddy(field);
        return label;
    };

    grid->addWidget(label(QStringLiteral("&Host:"), section.host_input), 0, 0);
    grid->addWidget(section.host_input, 0, 1, 1, 2);
    grid->addWidget(label(QStringLiteral("&Username:"), section.username_input), 1, 0);
    grid->addWidget(section.username_input, 1, 1, 1, 2);
    grid->addWidget(label(QStringLiteral("&Password:"), section.password_input), 2, 0);
    grid->addWidget(section.password_input, 2, 1, 1, 2);
    grid->addWidget(label(QStringLiteral("&Local Folder:"), section.local_folder_input), 3, 0);
    grid->addWidget(section.local_folder_input, 3, 1);
    grid->addWidget(section.select_folder_button, 3, 2);
    grid->addWidget(label(QStringLiteral("&Remote Folder:"), section.remote_folder_input), 4, 0);
    grid->addWidget(section.remote_folder_input, 4, 1, 1, 2);
    // The name under the connection's own fields: the rows above keep their places.
    grid->addWidget(label(QStringLiteral("&Name:"), section.name_input), 5, 0);
    grid->addWidget(section.name_input, 5, 1, 1, 2);
    grid->addWidget(section.save_button, 6, 0, 1, 3);
    // The folder chooser right after its field.
    QWidget::setTabOrder(section.local_folder_input, section.select_folder_button);
    QWidget::setTabOrder(section.select_folder_button, section.remote_folder_input);
    QWidget::setTabOrder(section.remote_folder_input, section.name_input);
    QWidget::setTabOrder(section.name_input, section.save_button);

    // The slots outlive the local section, so they capture the field pointer and the index by
    // value instead of referring to it.
    QLineEdit* local_field = section.local_folder_input;
    connect(section.select_folder_button, &QPushButton::clicked, this,
            [this, local_field] { select_local_folder(local_field); });
    connect(section.save_button, &QPushButton::clicked, this,
            [this, index] { save_quick_connect(index); });

    quick_connect_widgets.append(section);
    // Before the closing stretch, once it is there.
    const int position = sections_layout_->count() > index ? index : sections_layout_->count();
    // With two sections and the stretch the layout counts 3, so a third section, index 2, goes in
    // at 2 and pushes the stretch down. While the constructor is still filling the layout, count
    // equals index and the section goes to the end.
    sections_layout_->insertWidget(position, section.frame);
}

void LarkspanEditQuickConnectDialog::select_local_folder(QLineEdit* field) {
    const QString folder = larkspan::ui::dialogs().existing_directory(
        this, QStringLiteral("Select Local Folder"), field->text());
    // An empty answer leaves the path in the field as it was.
    if (!folder.isEmpty())
        field->setText(folder);
}

void LarkspanEditQuickConnectDialog::save_quick_connect(int index) {
    if (index < 0 || index >= quick_connect_widgets.size())
        return;
    if (mode_ == Mode::Add) {
        accept();  // the manager inserts the new record
        return;
    }
    const Section& s = quick_connect_widgets[index];
    try {
        // The id comes from the input record, so the same stored row is updated however many of
        // its texts were changed.
        update_quick_connect_in_db(records_[index].id, s.host_input->text(),
                                   s.username_input->text(), s.password_input->text(),
                                   s.local_folder_input->text(), s.remote_folder_input->text(),
                                   s.name_input->text());
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        if (dynamic_cast<const storage::DbError*>(&e)) {
            larkspan::ui::dialogs().critical(
                this, kDatabaseError, QStringLiteral("Failed to update quick connect: ") + text);
        } else {
            larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                             QStringLiteral("Unexpected error: ") + text);
        }
    }
}

void LarkspanEditQuickConnectDialog::save_all() {
    // A failure is shown inside save_quick_connect and the loop goes on, so one record that cannot
    // be written does not hold back those after it.
    for (int index = 0; index < quick_connect_widgets.size(); ++index)
        save_quick_connect(index);
}

void LarkspanEditQuickConnectDialog::update_quick_connect_in_db(
    qint64 id, const QString& host, const QString& username, const QString& password,
    const QString& local_folder, const QString& remote_folder, const QString& name) {
    storage::update_quick_connect(id, host, username, password, local_folder, remote_folder, name);
}

QList<QuickConnectRecord> LarkspanEditQuickConnectDialog::get_data() const {
    QList<QuickConnectRecord> out;
    for (int index = 0; index < quick_connect_widgets.size(); ++index) {
        const Section& s = quick_connect_widgets[index];
        // The texts are taken as they stand in the fields, untrimmed and whether or not they were
        // saved.
        out.append({s.host_input->text(), s.username_input->text(), s.password_input->text(),
                    s.local_folder_input->text(), s.remote_folder_input->text(), records_[index].id,
                    s.name_input->text()});
    }
    return out;
}
