#pragma once

#include "platform/ftp/ftp_security.h"
#include "session/session_connection.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class FolderTreeBuilder;

// One folder pair as the folder dialog shows it. The remote path comes before the local path,
// as in the settings database.
struct FolderFields {
    QString name;
    QString remote_path;
    QString local_path;
};

// Opens an FTP connection and logs in, on a thread of its own, for the folder dialog. Exactly
// one of connection_successful and connection_failed is emitted per run; the connection handed
// over belongs to the receiver, and one that nobody receives is closed.
class LarkspanFTPConnectThread : public QThread {
    Q_OBJECT

  public:
    LarkspanFTPConnectThread(const QString& host, const QString& username, const QString& password,
                             QObject* parent = nullptr);

    // Bounds the connect and every reply of the login, and every later reply on the connection.
    std::chrono::milliseconds timeout{30000};

  Q_SIGNALS:
    void connection_successful(SessionConnection connection);
    void connection_failed(const QString& error_text);
    void log_signal(const QString& message);

  protected:
    void run() override;

  private:
    void security_line(const QString& line);

    QString host_;
    QString username_;
    QString password_;
    larkspan::ftp::CertificateCheck check_;
};

// Lists the folders of a connection, depth first from its working folder, on a thread of its
// own, for the folder dialog: each folder found goes out through add_entry (a parent always
// before its children); files are left out. A name is a folder when the connection can change
// into it. Folders nested deeper than FolderLoadingWorker::kMaxDepth are not listed.
class LarkspanRemoteFolderWalker : public QObject {
    Q_OBJECT

  public:
    using StopToken = std::shared_ptr<std::atomic<bool>>;

    explicit LarkspanRemoteFolderWalker(SessionConnection connection);

    StopToken stop_token() const { return stop_; }

    void add_remote_folder_items(const QString& path, int depth);
    // True when `path` is a folder the connection can change into (PWD, CWD path, CWD back).
    // Throws on any failure other than a permanent-error reply to a CWD.
    bool is_remote_directory(const QString& path);

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void add_entry(const QString& parent_path, const QString& entry_path, const QString& name);
    // One listing failed; the walk goes on with the next name of the enclosing folder.
    void listing_failed(const QString& line);
    void finished(int folders);

  private:
    bool stopped() const { return stop_->load(); }

    SessionConnection connection_;
    StopToken stop_ = std::make_shared<std::atomic<bool>>(false);
    int folders_ = 0;
};

// Enters or changes one folder pair: its name, local path and remote path. The remote path can
// be picked from the folder tree of a server reached with a saved login.
class LarkspanEditFolderDialog : public QDialog {
    Q_OBJECT

  public:
    // `parent` is accepted and not used: the dialog is a window of its own.
    explicit LarkspanEditFolderDialog(QWidget* parent = nullptr,
                                      const std::optional<FolderFields>& folder = {});
    // An attempt or a walk still running is left to end on its own; its result is dropped.
    ~LarkspanEditFolderDialog() override;

    // The fields' texts, untrimmed: name, remote path, local path.
    FolderFields get_data() const;

    // Fills the login picker with the login key of every saved login. Throws on a database
    // error.
    void load_ftp_hosts();
    // Why the login picker could not be filled when the dialog was made, if it could not.
    std::optional<QString> login_load_error() const { return login_load_error_; }

    void connect_ftp_for_remote_selection();
    // The clear password of the first saved login with this host and user name, or nothing.
    // Throws on a database error or a password that cannot be turned back.
    std::optional<QString> get_password(const QString& host, const QString& username);
    void on_ftp_connection_successful(SessionConnection connection);
    void on_ftp_connection_failed(const QString& error_text);
    void populate_remote_folder_tree();
    void set_remote_path(QTreeWidgetItem* item, int column);
    QString get_item_path(QTreeWidgetItem* item) const;
    void select_local_folder();

    // The time-out of the connections this dialog opens (tests shorten it).
    std::chrono::milliseconds connect_timeout{30000};

    QLineEdit* name_input = nullptr;
    QLineEdit* local_path_input = nullptr;
    QPushButton* local_path_button = nullptr;
    QLineEdit* remote_path_input = nullptr;
    QTreeWidget* remote_folder_tree = nullptr;
    QComboBox* ftp_host_dropdown = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
    // Tells what the remote selection is doing and why it failed.
    QLabel* status_label = nullptr;

    SessionConnection ftp;
    QPointer<LarkspanFTPConnectThread> ftp_thread;

    // True while a walk of the remote folders runs.
    bool is_walking() const { return walking_; }

  private:
    void fail(const QString& line);
    void stop_walk();

    std::optional<QString> login_load_error_;
    QList<QPointer<LarkspanFTPConnectThread>> attempts_;
    QPointer<FolderTreeBuilder> builder_;
    LarkspanRemoteFolderWalker::StopToken walker_stop_;
    bool walking_ = false;
    QString walk_error_;
};
