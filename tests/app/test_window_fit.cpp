// Every window fits a small screen: at 150 % on 1280x800 and at 100 % on 1024x768 each control
// of each window lies inside the window or inside a scroll area of it, at its full size, and no
// window opens larger than the free area of its screen.

#include "program_windows.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QTextEdit>
#include <QtTest>

namespace {

// A screen of `pixels` at `scale`, less a panel of 32 pixels and a window frame (title bar and
// borders): the room, in the program's own pixels, a window has on it.
QSize room_on(const QSize& pixels, double scale) {
    constexpr int kPanel = 32;
    constexpr int kFrameWidth = 16;
    constexpr int kFrameHeight = 40;
    return QSize(static_cast<int>(pixels.width() / scale) - kFrameWidth,
                 static_cast<int>((pixels.height() - kPanel) / scale) - kFrameHeight);
}

// A part of another control (a view's header, a spin box's field) is reached with it.
bool part_of_a_control(const QWidget* w, const QWidget* window);

bool is_control(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTabBar*>(w);
}

bool part_of_a_control(const QWidget* w, const QWidget* window) {
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (is_control(p))
            return true;
    }
    return false;
}

QString describe(const QWidget* w) {
    QString text;
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        text = larkspan::ui::plain_text(button);
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(w->metaObject()->className()), text, w->objectName());
}

// The scroll area whose page holds `w`, if any (item views scroll their own cells).
const QAbstractScrollArea* scrolled_by(const QWidget* w, const QWidget* window) {
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget())) {
            if (area->viewport() == p)
                return area;
        }
    }
    return nullptr;
}

// Why `w` cannot be reached in `window` as it is now; empty when it can.
QString unreachable(const QWidget* w, const QWidget* window) {
    // What a layout gives it at least: its own minimum where one is set, else its hint.
    const QSize hint = w->minimumSizeHint();
    const QSize least(w->minimumWidth() > 0 ? w->minimumWidth() : hint.width(),
                      w->minimumHeight() > 0 ? w->minimumHeight() : hint.height());
    if (w->width() < least.width() || w->height() < least.height()) {
        return describe(w) + QStringLiteral(" squeezed to %1x%2 (needs %3x%4)")
                                 .arg(w->width())
                                 .arg(w->height())
                                 .arg(least.width())
                                 .arg(least.height());
    }
    if (const QAbstractScrollArea* area = scrolled_by(w, window)) {
        // Reached by scrolling the area, which itself must be reachable and show something.
        if (const auto* page = qobject_cast<const QScrollArea*>(area)) {
            const QRect in_page(w->mapTo(page->widget(), QPoint(0, 0)), w->size());
            if (!page->widget()->rect().contains(in_page))
                return describe(w) + QStringLiteral(" lies outside its scroll area's page");
        }
        if (area->viewport()->height() < 40 || area->viewport()->width() < 40)
            return describe(w) + QStringLiteral(" is in a scroll area too small to use");
        return unreachable(area, window);
    }
    const QRect in_window(w->mapTo(window, QPoint(0, 0)), w->size());
    if (!window->rect().contains(in_window)) {
        return describe(w) + QStringLiteral(" at %1,%2 %3x%4 is outside the %5x%6 window")
                                 .arg(in_window.x())
                                 .arg(in_window.y())
                                 .arg(in_window.width())
                                 .arg(in_window.height())
                                 .arg(window->width())
                                 .arg(window->height());
    }
    return {};
}

}  // namespace

class TestWindowFit : public QObject {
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

    void every_control_is_reachable_on_a_small_screen_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QSize>("room");
        for (const QString& name : larkspan_test::program_window_names()) {
            QTest::newRow(qPrintable(name + QStringLiteral(", 1280x800 at 150 %")))
                << name << room_on(QSize(1280, 800), 1.5);
            QTest::newRow(qPrintable(name + QStringLiteral(", 1024x768 at 100 %")))
                << name << room_on(QSize(1024, 768), 1.0);
        }
    }
    void every_control_is_reachable_on_a_small_screen() {
        QFETCH(QString, window);
        QFETCH(QSize, room);
        larkspan_test::OpenedWindow opened = larkspan_test::open_program_window(window, *server_);
        QWidget* w = opened.window;
        QVERIFY2(w, "the window did not open");

        const QSize least = w->minimumSizeHint().expandedTo(w->minimumSize());
        QVERIFY2(least.width() <= room.width() && least.height() <= room.height(),
                 qPrintable(QStringLiteral("needs at least %1x%2, the screen has room for %3x%4")
                                .arg(least.width())
                                .arg(least.height())
                                .arg(room.width())
                                .arg(room.height())));
        // As the window opens there: no larger than the screen's room.
        w->resize(w->size().boundedTo(room));
        QTest::qWait(50);
        QVERIFY(w->width() <= room.width() && w->height() <= room.height());

        QStringList problems;
        int controls = 0;
        for (QWidget* child : w->findChildren<QWidget*>()) {
            if (child->window() != w || !child->isVisibleTo(w) || !is_control(child) ||
                part_of_a_control(child, w))
                continue;
            ++controls;
            const QString why = unreachable(child, w);
            if (!why.isEmpty())
                problems.append(why);
        }
        QVERIFY(controls > 0);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // This test's screen is 800 by 600: every window opens inside its free area, the main
    // window too when it was left larger on a larger screen.
    void no_window_opens_larger_than_its_screen_data() {
        QTest::addColumn<QString>("window");
        for (const QString& name : larkspan_test::program_window_names())
            QTest::newRow(qPrintable(name)) << name;
    }
    void no_window_opens_larger_than_its_screen() {
        QFETCH(QString, window);
        if (window.startsWith(QLatin1String("main window"))) {
            LarkspanFTPApp earlier;
            earlier.show();
            earlier.setGeometry(0, 0, 1600, 1100);
            earlier.close();  // kept for the next start
        }
        larkspan_test::OpenedWindow opened = larkspan_test::open_program_window(window, *server_);
        QWidget* w = opened.window;
        QVERIFY2(w, "the window did not open");
        const QRect free = w->screen()->availableGeometry();
        QVERIFY2(free.contains(w->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 on a screen of %5x%6")
                                .arg(w->frameGeometry().x())
                                .arg(w->frameGeometry().y())
                                .arg(w->frameGeometry().width())
                                .arg(w->frameGeometry().height())
                                .arg(free.width())
                                .arg(free.height())));
    }

  private:
    std::unique_ptr<larkspan_test::IsolatedEnvironment> env_;
    std::unique_ptr<larkspan_test::ScopedDialogs> dialogs_;
    std::unique_ptr<larkspan_test::TestFtpServer> server_;
};

QTEST_MAIN(TestWindowFit)
#include "test_window_fit.moc"
