/*
 * Checks two things: how "&" markers in control texts are stripped and read as mnemonics, and how
 * much highlight colour a control gains when it takes the keyboard focus. Qt Test runs each test
 * method once per row that its "_data" partner adds. The ring test grabs the same control before
 * and after focusing it and compares the two counts from highlight_pixels, so it needs a platform
 * where a window can become active.
 */
#include "platform/ui/focus_style.h"
#include "platform/ui/keyboard.h"

#include "support/dark_palette.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// Pixels of `image` in the palette's highlight colour.
int highlight_pixels(const QImage& image, const QColor& highlight) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The differences of the three channels are summed, so blended edge pixels still
            // count: offsets of 10, 8 and 5 give 23 and match, while 8, 8 and 8 give 24 and do
            // not. Alpha is ignored.
            if (std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                    std::abs(c.blue() - highlight.blue()) <
                24)
                ++count;
        }
    }
    return count;
}

}  // namespace

// The texts of buttons and labels as the user reads them, their mnemonics, and the ring around
// the control with the keyboard focus.
class TestKeyboardHelpers : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void plain_text_and_mnemonic_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("key");  // empty: none
        QTest::newRow("none") << "Connect"
                              << "Connect"
                              << "";
        QTest::newRow("first letter") << "&Connect"
                                      << "Connect"
                                      << "c";
        // The key is expected in lower case even where the marked letter is a capital.
        QTest::newRow("inside, upper case") << "Disconnect No&W"
                                            << "Disconnect NoW"
                                            << "w";
        // The pair must be consumed as one literal "&" before looking for a marker; otherwise the
        // second "&" would mark the space after it.
        QTest::newRow("a doubled & is an &") << "Save && &Close"
                                             << "Save & Close"
                                             << "c";
        QTest::newRow("only doubled") << "Tom && Jerry"
                                      << "Tom & Jerry"
                                      << "";
        // A trailing "&" has no letter to mark, so it vanishes from the text and yields no key.
        QTest::newRow("& at the end") << "Odd&"
                                      << "Odd"
                                      << "";
    }
    void plain_text_and_mnemonic() {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QFETCH(QString, key);
        QCOMPARE(larkspan::ui::plain_text(text), plain);
        const QChar mnemonic = larkspan::ui::mnemonic(text);
        // A QString built from a null QChar has length one and would not equal the empty key, so
        // null is mapped to an empty string first.
        QCOMPARE(mnemonic.isNull() ? QString() : QString(mnemonic), key);
        QPushButton button(text);
        QCOMPARE(larkspan::ui::plain_text(&button), plain);
    }

    // A focused control has a ring in the highlight colour all round it, in a light and in a
    // dark palette; the same control without the focus has none.
    void focus_ring_shows_in_any_palette_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("control");
        for (const bool dark : {false, true}) {
            for (const char* control : {"button", "field", "picker", "check box"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                    QString::fromLatin1(control),
                    dark ? QStringLiteral("dark") : QStringLiteral("default"))))
                    << dark << QString::fromLatin1(control);
            }
        }
    }
    void focus_ring_shows_in_any_palette() {
        QFETCH(bool, dark);
        QFETCH(QString, control);
        // Declared before the window so that it is destroyed after it: setStyle does not take
        // ownership, and the widgets use the style until they are gone.
        auto style = std::make_unique<larkspan::ui::FocusRingStyle>(
            QStyleFactory::create(QStringLiteral("Fusion")));
        const QPalette palette = dark ? larkspan_test::dark_palette() : style->standardPalette();
        QWidget window;
        window.setStyle(style.get());
        window.setPalette(palette);
        auto* layout = new QVBoxLayout(&window);
        QWidget* focused = nullptr;
        if (control == QLatin1String("button"))
            focused = new QPushButton(QStringLiteral("&Connect"));
        else if (control == QLatin1String("field"))
            focused = new QLineEdit(QStringLiteral("ftp.example.org"));
        else if (control == QLatin1String("picker"))
            focused = new QComboBox();
        else
            focused = new QCheckBox(QStringLiteral("&Log"));
        auto* other = new QPushButton(QStringLiteral("&Other"));
        for (QWidget* w : {focused, static_cast<QWidget*>(other)}) {
            // A style set on the window does not reach its children, unlike the palette, so each
            // control is given it directly.
            w->setStyle(style.get());
            layout->addWidget(w);
        }
        window.show();
        QApplication::setActiveWindow(&window);
        // A widget reports hasFocus only in the active window, so the focus checks below depend on
        // this wait.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);

        // Parks the focus on the sibling, so that the first grab shows the tested control without
        // it.
        other->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(other->hasFocus());
        const int without = highlight_pixels(focused->grab().toImage(), highlight);
        focused->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(focused->hasFocus());
        QTest::qWait(20);
        const QImage image = focused->grab().toImage();
        const int with = highlight_pixels(image, highlight);
        // A check box's ring goes round its text; the others' round the whole control.
        const int around = control == QLatin1String("check box")
                               ? 2 * larkspan::ui::plain_text(QStringLiteral("&Log")).size() * 4
                               : image.width();
        // Subtracting the first count removes highlight pixels the control paints anyway. For the
        // check box the bound is 2 * 3 * 4 = 24 pixels, from the three letters of "Log"; for the
        // others it is one image width, about half of what the top and bottom edges of a one-pixel
        // ring would add.
        QVERIFY2(
            with - without >= around,
            qPrintable(
                QStringLiteral("%1 highlight pixels focused, %2 without").arg(with).arg(without)));
    }
};

QTEST_MAIN(TestKeyboardHelpers)
#include "test_keyboard_helpers.moc"
