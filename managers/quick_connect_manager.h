#pragma once

#include "managers/record_table.h"

#include <QDialog>
#include <QList>
#include <QString>

class QFrame;
class QLineEdit;
class QVBoxLayout;

// One quick connect as the editor shows it; the password in clear.
struct QuickConnectRecord {
    QString host;
    QString username;
    QString password;
    QString local_folder;
    QString remote_folder;
    qint64 id = 0;
    QString name;  // optional
};

// The window that lists, adds, edits and deletes the quick connects. Delete and Edit act only on
// rows that are both selected and ticked. It belongs to the parent it is given and is shown as a
// window of its own.
class LarkspanQuickConnectManager : public LarkspanRecordManager {
    Q_OBJECT

  public:
    explicit LarkspanQuickConnectManager(QWidget* parent = nullptr);

    void load_quick_connects();
    // Reloads the table after a change and tells the open sessions (the tray menu follows).
    void reload_after_change();
    void delete_selected_quick_connects();
    void edit_selected_quick_connects();
    void add_quick_connect();
};

// Edits quick connects, one section per record, each saved on its own by its "Save" or all
// together by "Save All"; a run ends when the window is closed. In the adding form it shows one
// empty section whose "Save" ends the run accepted (get_data then holds the new values) and a
// "Cancel" button instead of "Save All"; it writes nothing itself. Its title says which:
// "Add Quick Connect" or "Edit Quick Connects".
class LarkspanEditQuickConnectDialog : public QDialog {
    Q_OBJECT

  public:
    enum class Mode { Edit, Add };

    // `parent` is accepted and not used: the editor is a window of its own.
    LarkspanEditQuickConnectDialog(QWidget* parent, const QList<QuickConnectRecord>& quick_connects,
                                   Mode mode = Mode::Edit);

    struct Section {
        QFrame* frame = nullptr;
        QLineEdit* host_input = nullptr;
        QLineEdit* username_input = nullptr;
        QLineEdit* password_input = nullptr;
        QLineEdit* local_folder_input = nullptr;
        QLineEdit* remote_folder_input = nullptr;
        QLineEdit* name_input = nullptr;
        QPushButton* select_folder_button = nullptr;
        QPushButton* save_button = nullptr;
    };

    void add_quick_connect_section(const QuickConnectRecord& record);
    void select_local_folder(QLineEdit* field);
    // Writes section `index` to its record; a failure is shown and the input kept.
    void save_quick_connect(int index);
    void save_all();
    void update_quick_connect_in_db(qint64 id, const QString& host, const QString& username,
                                    const QString& password, const QString& local_folder,
                                    const QString& remote_folder, const QString& name);
    // One entry per section, in section order; the id of each is that of its input record.
    QList<QuickConnectRecord> get_data() const;

    Mode mode() const { return mode_; }

    QList<Section> quick_connect_widgets;
    // "Save All" when editing; "Cancel" in the adding form.
    QPushButton* save_all_button = nullptr;
    QPushButton* cancel_button = nullptr;

  private:
    Mode mode_;
    QList<QuickConnectRecord> records_;
    QVBoxLayout* sections_layout_ = nullptr;
};
