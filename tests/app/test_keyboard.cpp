// The program from the keyboard: Tab goes through each window in the order the eye reads it,
// every button and every labelled field has its own mnemonic in its window, and the session
// shortcuts (Connect, Disconnect, Reload Remote Folders, Upload Files) act on the tab on show.

#include "program_windows.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenuBar>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

namespace {

bool takes_tab_focus(const QWidget* w, const QWidget* window) {
    return w->window() == window && w->isVisibleTo(window) && w->isEnabled() &&
           (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy();
}

// The widgets Tab reaches in `window`, in order, from `first` on.
QList<QWidget*> tab_chain(QWidget* window, QWidget* first) {
    QList<QWidget*> chain;
    QWidget* w = first;
    do {
        if (takes_tab_focus(w, window) && !chain.contains(w))
            chain.append(w);
        w = w->nextInFocusChain();
    } while (w && w != first);
    return chain;
}

QString describe(const QWidget* w) {
    QString text;
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        text = larkspan::ui::plain_text(button);
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), text);
}

// True when `b` comes after `a` as the eye reads: further down, or on the same row further
// right.
bool reads_after(const QWidget* a, const QWidget* b, const QWidget* window) {
    const QRect ra(a->mapTo(window, QPoint(0, 0)), a->size());
    const QRect rb(b->mapTo(window, QPoint(0, 0)), b->size());
    const bool same_row = rb.top() < ra.bottom() && ra.top() < rb.bottom();
    if (same_row)
        return rb.left() >= ra.left();
    return rb.top() >= ra.top();
}

// Where Tab jumps back against the reading order in `window`.
QStringList against_reading_order(QWidget* window) {
    const QList<QWidget*> chain = tab_chain(window, window);
    QStringList jumps;
    for (int i = 1; i < chain.size(); ++i) {
        if (!reads_after(chain[i - 1], chain[i], window))
            jumps.append(describe(chain[i - 1]) + QStringLiteral(" -> ") + describe(chain[i]));
    }
    return jumps;
}

bool inside_item_view(const QWidget* w, const QWidget* window) {
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractItemView*>(p))
            return true;
    }
    return false;
}

bool has_letter(const QString& text) {
    for (const QChar c : text) {
        if (c.isLetterOrNumber())
            return true;
    }
    return false;
}

// Buttons without their mnemonic, labels of fields without a buddy or a mnemonic, and letters
// that two of them share, in `window`. `more_texts` are texts its buttons take later (a
// connected tab's "Disconnect").
QStringList mnemonic_problems(QWidget* window, const QStringList& more_texts = {}) {
    QStringList problems;
    QMap<QChar, QString> taken;
    const auto take = [&](const QString& text) {
        const QChar key = larkspan::ui::mnemonic(text);
        if (key.isNull()) {
            problems.append(QStringLiteral("no mnemonic: \"%1\"").arg(text));
            return;
        }
        if (taken.contains(key)) {
            problems.append(QStringLiteral("Alt+%1 for both \"%2\" and \"%3\"")
                                .arg(key.toUpper(), taken.value(key), text));
            return;
        }
        taken.insert(key, text);
    };
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        for (QAction* menu : main->menuBar()->actions())
            take(menu->text());
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // Buttons in a table's cells, and "+" buttons (with a shortcut or a tool tip), have none.
        if (button->window() != window || inside_item_view(button, window) ||
            !has_letter(button->text()))
            continue;
        take(button->text());
    }
    for (const QString& text : more_texts)
        take(text);
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->window() != window)
            continue;
        const bool names_a_field =
            label->text().trimmed().endsWith(QLatin1Char(':')) || label->buddy() != nullptr;
        if (!names_a_field)
            continue;
        if (!label->buddy())
            problems.append(QStringLiteral("no field for the label \"%1\"").arg(label->text()));
        take(label->text());
    }
    return problems;
}

}  // namespace

class TestKeyboard : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() {
        env_ = std::make_unique<larkspan_test::IsolatedEnvironment>();
        dialogs_ = std::make_unique<larkspan_test::ScopedDialogs>();
        server_ = std::make_unique<larkspan_test::TestFtpServer>();
        QVERIFY2(server_->start(), qPrintable(server_->error()));
        larkspan_test::add_sample_records(*server_);
    }
    void cleanup() {
        server_.reset();
        dialogs_.reset();
        env_.reset();
    }

    // In the tab: the login's fields, the connection box row by row (the quick connect with
    // its buttons, the login picker with Connect, the folder picker), the trees, the monitor's
    // buttons, the log and its buttons.
    void tab_order_follows_the_session_tab() {
        LarkspanFTPApp app;
        app.show();
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        const QList<std::pair<QWidget*, QString>> named{
            {tab->toggle_connection_credentials_checkbox, "Connections and Credentials"},
            {tab->host_input, "Host"},
            {tab->username_input, "Username"},
            {tab->password_input, "Password"},
            {tab->save_button, "Save Credentials"},
            {tab->quick_connect_dropdown, "quick-connect picker"},
            {tab->new_tab_button_top, "+ (quick connect in a new tab)"},
            {tab->quick_connect_now_button, "Quick Connect Now"},
            {tab->save_quick_connect_button, "Save Quick Connect"},
            {tab->saved_credentials_dropdown, "login picker"},
            {tab->connect_button, "Connect"},
            {tab->folder_manager_dropdown, "folder picker"},
            {tab->toggle_folder_checkbox, "Folders"},
            {tab->folder_tree, "Remote Folders"},
            {tab->local_folder_view, "Local Folders"},
            {tab->monitor_button, "Monitor Selected Folder"},
            {tab->synchronize_button, "Synchronize Now"},
            {tab->toggle_log_checkbox, "Log"},
            {tab->log_area, "log pane"},
            {tab->save_log_button, "Save Log"},
            {tab->credential_manager_button, "Credential Manager"},
            {tab->quick_connect_manager_button, "Quick Connect Manager"},
            {tab->folder_manager_button, "Folder Manager"}};
        QMap<QWidget*, QString> names;
        QStringList wanted;
        for (const auto& [widget, name] : named) {
            names.insert(widget, name);
            wanted.append(name);
        }
        QStringList order;
        for (QWidget* w : tab_chain(&app, tab->toggle_connection_credentials_checkbox)) {
            if (names.contains(w))
                order.append(names.value(w));
        }
        QCOMPARE(order, wanted);
        // Tab itself walks it: from the password field to the picked login's Connect.
        tab->password_input->setFocus();
        QTRY_VERIFY(tab->password_input->hasFocus());
        const QList<QWidget*> steps{tab->save_button,
                                    tab->quick_connect_dropdown,
                                    tab->new_tab_button_top,
                                    tab->quick_connect_now_button,
                                    tab->save_quick_connect_button,
                                    tab->saved_credentials_dropdown,
                                    tab->connect_button};
        for (QWidget* next : steps) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    void tab_order_follows_the_layout_data() {
        QTest::addColumn<QString>("window");
        for (const QString& name : larkspan_test::program_window_names()) {
            // The main window's tab has two columns side by side: checked above.
            if (!name.startsWith(QLatin1String("main window")))
                QTest::newRow(qPrintable(name)) << name;
        }
    }
    void tab_order_follows_the_layout() {
        QFETCH(QString, window);
        larkspan_test::OpenedWindow opened = larkspan_test::open_program_window(window, *server_);
        QVERIFY2(opened.window, "the window did not open");
        const QStringList jumps = against_reading_order(opened.window);
        QVERIFY2(jumps.isEmpty(), qPrintable(jumps.join(QLatin1Char('\n'))));
    }

    void every_button_and_field_has_its_own_mnemonic_data() {
        QTest::addColumn<QString>("window");
        for (const QString& name : larkspan_test::program_window_names())
            QTest::newRow(qPrintable(name)) << name;
    }
    void every_button_and_field_has_its_own_mnemonic() {
        QFETCH(QString, window);
        larkspan_test::OpenedWindow opened = larkspan_test::open_program_window(window, *server_);
        QVERIFY2(opened.window, "the window did not open");
        // A tab's two connect buttons read otherwise while connected (and the other way round).
        QStringList later;
        if (opened.app && opened.window == opened.app.get()) {
            auto* tab = qobject_cast<LarkspanFTPTab*>(opened.app->tabs->currentWidget());
            later =
                tab->is_connected()
                    ? QStringList{QStringLiteral("&Connect"), QStringLiteral("&Quick Connect Now")}
                    : QStringList{QStringLiteral("&Disconnect"), QStringLiteral("Disconnect No&w")};
        }
        const QStringList problems = mnemonic_problems(opened.window, later);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // The shortcuts act on the tab on show only: Connect and Disconnect, F5 reloads the remote
    // folders, Ctrl+U opens the upload window.
    void shortcuts_act_on_the_tab_on_show() {
        LarkspanFTPApp app;
        app.show();
        QApplication::setActiveWindow(&app);
        QVERIFY(QTest::qWaitForWindowActive(&app));
        auto* first = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        app.add_new_tab();
        auto* second = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(first != second);
        for (LarkspanFTPTab* tab : {first, second}) {
            tab->load_credentials();
            tab->saved_credentials_dropdown->setCurrentText(
                larkspan::storage::login_key(QStringLiteral("anna"), server_->address()));
        }
        second->log_area->setFocus();

        QTest::keySequence(&app, larkspan::ui::keys::connect());
        QTRY_COMPARE_WITH_TIMEOUT(larkspan::ui::plain_text(second->connect_button),
                                  QStringLiteral("Disconnect"), 15000);
        QCOMPARE(larkspan::ui::plain_text(first->connect_button), QStringLiteral("Connect"));
        QVERIFY(!first->is_connecting());
        QTRY_VERIFY_WITH_TIMEOUT(second->folder_tree->topLevelItemCount() > 0, 10000);

        // F5: the tree is loaded again from the server.
        const int listings = server_->commands().filter(QStringLiteral("NLST")).size() +
                             server_->commands().filter(QStringLiteral("MLSD")).size();
        QTest::keySequence(&app, larkspan::ui::keys::reload_remote_folders());
        QTRY_VERIFY_WITH_TIMEOUT(server_->commands().filter(QStringLiteral("NLST")).size() +
                                         server_->commands().filter(QStringLiteral("MLSD")).size() >
                                     listings,
                                 10000);

        // Ctrl+U: the upload window, with this tab's session.
        QTest::keySequence(&app, larkspan::ui::keys::upload_files());
        QTRY_VERIFY(app.larkspan_window && app.larkspan_window->isVisible());
        app.larkspan_window->hide();
        QApplication::setActiveWindow(&app);
        QVERIFY(QTest::qWaitForWindowActive(&app));

        QTest::keySequence(&app, larkspan::ui::keys::disconnect());
        QTRY_COMPARE(larkspan::ui::plain_text(second->connect_button), QStringLiteral("Connect"));
        QVERIFY(!second->is_connected());
    }

  private:
    std::unique_ptr<larkspan_test::IsolatedEnvironment> env_;
    std::unique_ptr<larkspan_test::ScopedDialogs> dialogs_;
    std::unique_ptr<larkspan_test::TestFtpServer> server_;
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
