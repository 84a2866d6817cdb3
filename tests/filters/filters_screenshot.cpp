// Not a test: saves pictures of the notification manager window (the default rules, one rule of
// the user's own at the top, a disabled rule) and of the dialog that adds a rule, for a person to
// look at. Each picture comes twice: the window alone, and the whole screen, which shows whether
// the window fits it.
//   xvfb-run -a -s "-screen 0 1280x800x24" filters_screenshot OUTPUT_FOLDER [dark]
//   QT_SCALE_FACTOR=1.5 xvfb-run -a -s "-screen 0 1280x800x24" filters_screenshot OUT [dark]

#include "filters/add_filter_dialog.h"
#include "filters/notification_filter.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "support/dark_palette.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTest>

#include <cstdio>

namespace {

bool save(QWidget* widget, const QString& path) {
    const bool ok = widget && widget->grab().save(path);
    std::printf("%s %s (%d,%d %dx%d on a free area of %dx%d)\n", ok ? "saved" : "FAILED",
                qPrintable(path), widget ? widget->x() : 0, widget ? widget->y() : 0,
                widget ? widget->width() : 0, widget ? widget->height() : 0,
                widget ? widget->screen()->availableGeometry().width() : 0,
                widget ? widget->screen()->availableGeometry().height() : 0);
    return ok;
}

bool save_screen(const QString& path) {
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const bool dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("dark");
    QDir().mkpath(out);
    if (dark)
        QApplication::setPalette(larkspan_test::dark_palette());
    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral(".png");

    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    {
        QSettings settings(QStringLiteral("notification_filters.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("merge_messages_enabled"), true);
        settings.setValue(QStringLiteral("merge_delay"), 10);
    }
    {
        LarkspanNotificationFilter create_table;
        larkspan::storage::Db db(larkspan::storage::notification_db());
        db.execute(QStringLiteral(
            "INSERT INTO filters (enabled, type, value, delay, send_to_log, send_to_notification, "
            "merge_delay) VALUES (1, 'contains', 'Deleted remote file', 0, 'Allow', 'Block', 0)"));
        db.execute(QStringLiteral("UPDATE filters SET enabled = 0 WHERE value = 'File moved'"));
    }

    LarkspanNotificationFilter window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::printf("window not exposed\n");
    QTest::qWait(300);
    save(&window, out + QStringLiteral("/notification_manager") + suffix);
    save_screen(out + QStringLiteral("/notification_manager_screen") + suffix);

    // Further down: the default rules that say what their terse values select.
    for (int row = 0; row < window.filter_table->rowCount(); ++row) {
        if (window.filter_table->item(row, 3)->text().startsWith(QLatin1String("rror"))) {
            window.filter_table->scrollToItem(window.filter_table->item(row, 3),
                                              QAbstractItemView::PositionAtCenter);
        }
    }
    QTest::qWait(200);
    save(&window, out + QStringLiteral("/notification_manager_alert_rules") + suffix);

    LarkspanAddFilterDialog add(&window);
    add.show();
    if (!QTest::qWaitForWindowExposed(&add))
        std::printf("window not exposed\n");
    add.filter_type_combo->setCurrentIndex(1);
    add.filter_value_input->setText(QStringLiteral("Deleted remote file"));
    QTest::qWait(300);
    save(&add, out + QStringLiteral("/add_rule_dialog") + suffix);
    save_screen(out + QStringLiteral("/add_rule_dialog_screen") + suffix);
    add.hide();

    // The kinds of match, as the dialog offers them.
    LarkspanAddFilterDialog kinds(&window);
    kinds.show();
    if (!QTest::qWaitForWindowExposed(&kinds))
        std::printf("window not exposed\n");
    kinds.filter_type_combo->showPopup();
    QTest::qWait(300);
    save_screen(out + QStringLiteral("/add_rule_dialog_kinds_screen") + suffix);
    kinds.filter_type_combo->hidePopup();
    return 0;
}
