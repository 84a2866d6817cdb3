/*
 * Fills the session tab's pickers from the settings database and turns the current entry back into
 * something to connect with. The id kept in the item data links the two halves: filling writes it,
 * and picking reads the record from the database again by it. The login and quick-connect pickers
 * share refill, which carries the selection and the entries without an id across; the folder
 * picker is rebuilt by its own code. A missing record, an unreadable password or a failed read
 * comes back from picking as a refusal text.
 */
#include "session/record_pickers.h"

#include "platform/ui/console.h"
#include "storage/password.h"
#include "storage/settings_db.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace storage = larkspan::storage;

namespace larkspan::session {

namespace {

// One picker item copied out of the combo box, so that it survives the clear in refill.
// quick_connect_login matters only when the id is 0, since pick_login looks at the id first.
struct Entry {
    QString text;
    QString plain;
    qint64 id = 0;
    qint64 quick_connect_login = 0;
};

// A role that was never set reads as 0 or an empty string. add_entry leaves such values unset, so
// an entry passes through both functions unchanged.
Entry entry_at(const QComboBox* picker, int index) {
    return {picker->itemText(index), picker->itemData(index, kPlainTextRole).toString(),
            picker->itemData(index, kRecordIdRole).toLongLong(),
            picker->itemData(index, kQuickConnectLoginRole).toLongLong()};
}

void add_entry(QComboBox* picker, const Entry& entry) {
    picker->addItem(entry.text);
    const int index = picker->count() - 1;
    if (entry.id)
        picker->setItemData(index, entry.id, kRecordIdRole);
    if (entry.quick_connect_login)
        picker->setItemData(index, entry.quick_connect_login, kQuickConnectLoginRole);
    if (!entry.plain.isEmpty())
        picker->setItemData(index, entry.plain, kPlainTextRole);
}

// Puts `rows` (texts made distinct) in the picker, then the entries it held that stand for no
// row, and picks again what was picked.
void refill(QComboBox* picker, std::vector<Entry> rows) {
    // The selection and the entries without an id are copied first, because the clear below drops
    // them.
    const int current = picker->currentIndex();
    const Entry picked = current >= 0 ? entry_at(picker, current) : Entry{};
    std::vector<Entry> extra;
    for (int i = 0; i < picker->count(); ++i) {
        const Entry e = entry_at(picker, i);
        if (!e.id)
            extra.push_back(e);
    }
    QStringList texts;
    for (const Entry& row : rows)
        texts.append(row.text);
    // Only the visible text is numbered: of two rows "ann@@host" the second shows "ann@@host (2)",
    // while both keep "ann@@host" as their plain form. Texts go back to rows by position, so the
    // result must keep the order of the rows and not outgrow them.
    texts = storage::distinct_texts(texts);
    for (int i = 0; i < texts.size(); ++i)
        rows[static_cast<size_t>(i)].text = texts[i];

    picker->clear();
    int again = -1;
    for (const Entry& row : rows) {
        // Matching by id keeps a record picked even when its name or number has changed. The count
        // before the insertion is the index the entry will get.
        if (picked.id && row.id == picked.id)
            again = picker->count();
        add_entry(picker, row);
    }
    for (const Entry& e : extra) {
        // The test for no id keeps a picked record that has since been deleted from handing its
        // selection to an added entry with the same text.
        if (current >= 0 && !picked.id && e.text == picked.text &&
            e.quick_connect_login == picked.quick_connect_login)
            again = picker->count();
        add_entry(picker, e);
    }
    if (again >= 0)
        picker->setCurrentIndex(again);
}

QString unreadable(const QString& user, const QString& host, const std::exception& e) {
    return QStringLiteral("The saved password of ") + storage::connection_label(user, host) +
           QStringLiteral(" cannot be read: ") + error_text(e);
}

}  // namespace

// The rows are complete before refill is called, so a read that throws never reaches the clear.
// The key is stored as the plain form too, which lets picked_plain_text return it without the
// name.
void fill_login_picker(QComboBox* picker) {
    std::vector<Entry> rows;
    for (const auto& login : storage::all_credentials()) {
        const QString key = storage::login_key(login.username, login.host);
        rows.push_back({storage::named_text(login.name, key), key, login.id, 0});
    }
    refill(picker, std::move(rows));
}

void fill_quick_connect_picker(QComboBox* picker) {
    std::vector<Entry> rows;
    for (const auto& quick : storage::all_quick_connects()) {
        const QString label = storage::quick_connect_label(quick.username, quick.host,
                                                           quick.local_folder, quick.remote_folder);
        rows.push_back({storage::named_text(quick.name, label), label, quick.id, 0});
    }
    refill(picker, std::move(rows));
}

void fill_folder_picker(QComboBox* picker) {
    // Read first: a database error leaves the picker as it was.
    const auto folders = storage::all_folders();
    // Held until the function returns, so the clear, the insertions and the final choice of index
    // are all silent.
    const QSignalBlocker quiet(picker);
    const qint64 picked = picked_id(picker);
    picker->clear();
    picker->addItem(storage::kFolderNone);
    picker->addItem(storage::kFolderAdd);
    for (const auto& pair : folders) {
        picker->addItem(pair.name);
        picker->setItemData(picker->count() - 1, pair.id, kRecordIdRole);
    }
    // The sentinels have no id, so a refill with "2 - Add Folder" current ends on "1 - None", as
    // does one whose picked pair was deleted.
    if (!picked || !pick_id(picker, picked))
        picker->setCurrentIndex(0);
}

qint64 picked_id(const QComboBox* picker) {
    const int index = picker->currentIndex();
    return index < 0 ? 0 : picker->itemData(index, kRecordIdRole).toLongLong();
}

bool pick_id(QComboBox* picker, qint64 id) {
    const int index = picker->findData(id, kRecordIdRole);
    if (index < 0)
        return false;
    picker->setCurrentIndex(index);
    return true;
}

// An entry shown as "office — ann@@host (2)" gives "ann@@host". One without a plain form gives its
// visible text, and no current entry gives an empty string.
QString picked_plain_text(const QComboBox* picker) {
    const int index = picker->currentIndex();
    if (index < 0)
        return {};
    const QString plain = picker->itemData(index, kPlainTextRole).toString();
    return plain.isEmpty() ? picker->itemText(index) : plain;
}

LoginPick pick_login(const QComboBox* picker) {
    const int index = picker->currentIndex();
    const QString text = picked_plain_text(picker).trimmed();
    if (index < 0 || text.isEmpty())
        return {std::nullopt, QStringLiteral("Error: No credential selected.")};
    const Entry e = entry_at(picker, index);
    try {
        // The record is read now because it may have changed or been deleted since the picker was
        // filled.
        if (e.id) {
            const auto login = storage::credential_by_id(e.id);
            if (!login) {
                return {std::nullopt, QStringLiteral("Error: The login ") + e.text +
                                          QStringLiteral(" is no longer saved.")};
            }
            // PasswordError is a std::exception too: left to the outer handler, it would be
            // reported as a failure to read the saved logins instead of naming this one.
            try {
                return {PickedLogin{login->id, login->host, login->username,
                                    storage::unprotect_password(login->password)},
                        {}};
            } catch (const storage::PasswordError& error) {
                return {std::nullopt, QStringLiteral("Error: ") +
                                          unreadable(login->username, login->host, error)};
            }
        }
        // Only entries without an id get here. The text must parse even when a quick connect
        // supplies the login, since the last refusal takes host and user from the key.
        const auto key = storage::parse_login_key(text);
        if (!key)
            return {std::nullopt, QStringLiteral("Error: Invalid credential format.")};
        if (e.quick_connect_login) {
            // The tab was opened for a quick connect: its login is the quick connect's own.
            if (const auto quick = storage::quick_connect_by_id(e.quick_connect_login)) {
                try {
                    return {PickedLogin{0, quick->host, quick->username,
                                        storage::unprotect_password(quick->password)},
                            {}};
                } catch (const storage::PasswordError& error) {
                    return {std::nullopt, QStringLiteral("Error: ") +
                                              unreadable(quick->username, quick->host, error)};
                }
            }
        }
        // Also reached when the quick connect that the entry points to has been deleted.
        return {std::nullopt, QStringLiteral("Error: No password found for host ") + key->host +
                                  QStringLiteral(" and username ") + key->username +
                                  QStringLiteral(".")};
    } catch (const std::exception& error) {
        return {std::nullopt,
                QStringLiteral("Error: The saved logins cannot be read: ") + error_text(error)};
    }
}

// Only an entry with an id can succeed here. Without one, the text is parsed merely to choose
// between two refusals: a malformed label, or a well-formed one with no saved password.
QuickConnectPick pick_quick_connect(const QComboBox* picker) {
    const int index = picker->currentIndex();
    const QString text = picked_plain_text(picker).trimmed();
    if (index < 0 || text.isEmpty())
        return {std::nullopt, QStringLiteral("No Quick Connect option selected")};
    const Entry e = entry_at(picker, index);
    try {
        if (e.id) {
            const auto quick = storage::quick_connect_by_id(e.id);
            if (!quick) {
                return {std::nullopt, QStringLiteral("The quick connect ") + e.text +
                                          QStringLiteral(" is no longer saved")};
            }
            storage::QuickConnectLabel label{quick->username, quick->host, quick->local_folder,
                                             quick->remote_folder};
            try {
                return {PickedQuickConnect{quick->id, label,
                                           storage::unprotect_password(quick->password)},
                        {}};
            } catch (const storage::PasswordError& error) {
                return {std::nullopt, unreadable(quick->username, quick->host, error)};
            }
        }
        const auto label = storage::parse_quick_connect_label(text);
        if (!label) {
            return {std::nullopt, QStringLiteral("Invalid quick connect \"") + text +
                                      QStringLiteral("\": expected user@host | local folder | "
                                                     "remote folder")};
        }
        // A label that names no saved quick connect has no password of its own.
        return {std::nullopt, QStringLiteral("No password found for ") +
                                  storage::connection_label(label->username, label->host)};
    } catch (const std::exception& error) {
        return {std::nullopt,
                QStringLiteral("The saved quick connects cannot be read: ") + error_text(error)};
    }
}

}  // namespace larkspan::session
