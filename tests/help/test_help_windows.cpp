// The About and Donate dialogs and the tutorial window, headless. Addresses the windows would
// open in the browser are recorded instead; the tutorial's web view really renders its pages.
#include "app/main_window.h"
#include "help/help_dialogs.h"
#include "help/help_links.h"
#include "help/page_view.h"
#include "help/tutorial_pages.h"
#include "help/tutorial_window.h"
#include "help/url_opener.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/window_fit.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using larkspan::help::help_links;

namespace {

// Upper limit in milliseconds for the polling loops of this file. They stop as soon as their
// condition holds, so the long limit costs time only when something fails.
constexpr int kRenderWaitMs = 30000;

// The eleven pages: heading, and labels of the program each page must name.
struct PageExpectation {
    // Kept as a C string because it also serves as the failure message of QVERIFY2, which takes a
    // const char*. The page test decodes it as UTF-8.
    const char* heading;
    // Written as plain text; the page test escapes each label for HTML before it searches the
    // page.
    QStringList labels;
};
// The order matters: entry i is compared with page i of tutorial_pages(), and the first entry is
// the one expected to use an h1 heading. The list is built at the first call and shared
// afterwards.
const QList<PageExpectation>& page_expectations() {
    static const QList<PageExpectation> pages{
        {"Welcome to Larkspan Interactive Tutorial", {"Let's get started!"}},
        {"Menu Bar",
         {"File", "New Tab", "Close Tab", "Close All Tabs", "View", "Larkspan",
          "Credential Manager", "Folder Manager", "Notification Manager", "Help", "About", "Donate",
          "Tutorial", "Select Files", "Select Folders"}},
        {"Tabs", {"+", "Rename Tab"}},
        {"Connecting to an FTP Server",
         {"Host", "Username", "Password", "Connect", "Save Credentials", "Quick Connect Now",
          "Remote Folders"}},
        {"Credential Manager",
         {"Host", "Username", "Password", "Add Credential", "Edit Selected", "Delete Selected"}},
        {"Folder Manager",
         {"Name", "Remote Path", "Local Path", "Add Folder", "Monitor Selected Folder"}},
        {"Quick Connect", {"Quick Connect Now", "Save Quick Connect", "Disconnect Now"}},
        {"Logging", {"Save Log", "Log", "Notification Manager"}},
        {"System Tray Icon", {"Open", "Quick Connect", "Managers", "Toggle Notifications", "Quit"}},
        {"About", {"Korvane"}},
        {"Korvane", {"LinkedIn", "Facebook", "Twitter", "YouTube", "GitHub"}},
    };
    return pages;
}

// The text of the page the view shows (empty when the view does not answer in time).
QString rendered_text(larkspan::help::PageView* view) {
    QString text;
    // Needed beside the text, because a page without text also answers with an empty string; the
    // flag tells that answer from no answer yet.
    bool done = false;
    view->to_plain_text([&](const QString& t) {
        text = t;
        done = true;
    });
    // The text arrives through the callback while qWait runs the event loop. A plain sleep here
    // would keep the answer from being delivered.
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < kRenderWaitMs)
        QTest::qWait(20);
    return text;
}

}  // namespace

// Qt Test runs each private slot as a test and calls a slot with the suffix _data first to fill
// its table. init() and cleanup() surround each row, so every row starts with a fresh environment
// and an empty list of opened addresses. While a test runs, the program's URL opener is replaced
// by one that writes to opened_, which is how the tests see what a click would have sent to the
// browser.
class HelpWindowsTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<larkspan_test::IsolatedEnvironment> env_;
    // Addresses passed to the recording opener, in order and with repeats, so tests can check both
    // which page was asked for and how often.
    QList<QUrl> opened_;
    // The opener that was installed before init(); held here for the length of one test and moved
    // back by cleanup().
    larkspan::help::UrlOpener previous_opener_;

    // A tutorial window shown, with its first page rendered.
    std::unique_ptr<LarkspanTutorialWindow> open_tutorial() {
        auto window = std::make_unique<LarkspanTutorialWindow>();
        window->show();
        // QVERIFY leaves by a plain return, which does not fit a function with a result. The
        // failure is therefore passed on as null, and each caller verifies the pointer before
        // using it.
        if (!QTest::qWaitForWindowExposed(window.get()))
            return nullptr;
        return window;
    }

    // Waits for the title of the page the view shows to become `title`.
    bool wait_for_title(larkspan::help::PageView* view, const QString& title) {
        QElapsedTimer timer;
        timer.start();
        while (view->title() != title && timer.elapsed() < kRenderWaitMs)
            QTest::qWait(20);
        // Compared once more instead of assuming a timeout, so a title that changes during the
        // last wait still counts.
        return view->title() == title;
    }

  private Q_SLOTS:
    void init() {
        env_ = std::make_unique<larkspan_test::IsolatedEnvironment>();
        opened_.clear();
        // Returning true tells the help code that the address was opened. The lambda captures this
        // test object, so it must not stay installed after the object is gone; cleanup() takes it
        // out.
        previous_opener_ = larkspan::help::set_url_opener([this](const QUrl& url) {
            opened_.append(url);
            return true;
        });
    }
    void cleanup() {
        // Qt Test also calls cleanup() after a failed test, so the opener is restored either way.
        // This also removes the failing opener that no_browser_shows_the_address installs over the
        // recording one.
        larkspan::help::set_url_opener(std::move(previous_opener_));
        env_.reset();
    }

    // ---- About and Donate ----------------------------------------------------------------

    void help_dialog_data() {
        // Column names and types must match the QFETCH lines of help_dialog(); a mismatch shows up
        // only when the test runs.
        QTest::addColumn<bool>("about");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QStringList>("paragraphs");
        QTest::addColumn<QUrl>("page");
        // The paragraphs are listed without the blank lines between them, which the test adds when
        // joining. The support address comes from help_links(), so changing it there does not
        // break this row.
        QTest::newRow("About")
            << true << "About" << QSize(400, 300)
            << QStringList{"This is an FTP application that not only works like a normal FTP "
                           "client but also allows you to set an observer on a folder so that you "
                           "can upload files as soon as a change is detected.",
                           "For more information, check out the Tutorial in the Help menu.",
                           "For support, email us at " + help_links().support_email + ".",
                           "Thank you for your support and for downloading Korvane:Larkspan!"}
            << help_links().product_page;
        QTest::newRow("Donate")
            << false << "Donate" << QSize(400, 200)
            << QStringList{"Thank you for considering a donation!",
                           "You do not have to donate, as this program is free and we will "
                           "continue to provide free programs and projects for the public, but "
                           "your donation is greatly appreciated if you still choose to.",
                           "Thank you for supporting us by downloading the program!",
                           "We appreciate it over at Korvane."}
            << help_links().donation_page;
    }
    void help_dialog() {
        QFETCH(bool, about);
        QFETCH(QString, title);
        QFETCH(QSize, size);
        QFETCH(QStringList, paragraphs);
        QFETCH(QUrl, page);

        // Held through the common base class so that one set of checks serves both dialogs.
        std::unique_ptr<LarkspanHelpDialog> dialog;
        if (about)
            dialog = std::make_unique<LarkspanAboutDialog>();
        else
            dialog = std::make_unique<LarkspanDonateDialog>();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

        QCOMPARE(dialog->windowTitle(), title);
        // Fixed at the asked size, taller only where the font needs it for the whole text.
        QCOMPARE(dialog->width(), size.width());
        QVERIFY(dialog->height() >= size.height());
        // Minimum and maximum both equal to the current size mean that the user cannot resize the
        // dialog.
        QCOMPARE(dialog->minimumSize(), dialog->size());
        QCOMPARE(dialog->maximumSize(), dialog->size());
        // Exactly two heights are accepted. For About, asked at 400 by 300, that is 300, or the
        // height the layout needs at width 400, say 340 with a large font; 320 would then fail.
        QVERIFY(dialog->height() == size.height() ||
                dialog->height() == dialog->heightForWidth(size.width()));
        // Uses the label's real width, which can be smaller than the dialog's, because the
        // wrapping and so the needed height depend on it.
        QVERIFY2(dialog->text_label->height() >=
                     dialog->text_label->heightForWidth(dialog->text_label->width()),
                 "the text is cut off");
        QCOMPARE(dialog->text_label->text(), paragraphs.join("\n\n"));
        // With plain text the line breaks between the paragraphs are kept and no character is read
        // as markup.
        QCOMPARE(dialog->text_label->textFormat(), Qt::PlainText);
        QVERIFY(dialog->text_label->wordWrap());
        QCOMPARE(dialog->text_label->alignment(), Qt::AlignCenter);
        QCOMPARE(larkspan::ui::plain_text(dialog->yes_button), QStringLiteral("Yes"));
        QCOMPARE(larkspan::ui::plain_text(dialog->ok_button), QStringLiteral("OK"));
        // The buttons sit side by side below the text, "Yes" first.
        QVERIFY(dialog->yes_button->y() > dialog->text_label->y());
        QCOMPARE(dialog->yes_button->y(), dialog->ok_button->y());
        QVERIFY(dialog->yes_button->x() < dialog->ok_button->x());

        // "Yes" opens the page and leaves the dialog open, as often as it is clicked.
        QTest::mouseClick(dialog->yes_button, Qt::LeftButton);
        QTest::mouseClick(dialog->yes_button, Qt::LeftButton);
        // Two clicks must leave two equal entries, which shows that the first click neither closed
        // the dialog nor disabled the button.
        QCOMPARE(opened_, (QList<QUrl>{page, page}));
        QVERIFY(dialog->isVisible());

        QTest::mouseClick(dialog->ok_button, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        // Still two entries: "OK" closes the dialog without opening the page.
        QCOMPARE(opened_.size(), 2);
    }

    void help_menu_runs_the_dialogs_modally_data() {
        QTest::addColumn<bool>("about");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QUrl>("page");
        QTest::newRow("About") << true << "About" << help_links().product_page;
        QTest::newRow("Donate") << false << "Donate" << help_links().donation_page;
    }
    void help_menu_runs_the_dialogs_modally() {
        QFETCH(bool, about);
        QFETCH(QString, title);
        QFETCH(QUrl, page);

        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        QVERIFY(app.started());
        // Starts as false, so the check after the call also fails when the queued answer was never
        // run.
        bool was_help_dialog = false;
        // Queued before the menu action runs, because the answer is used during that call. It
        // plays the user: it gets the dialog, clicks its buttons and returns the result code.
        dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* dialog = qobject_cast<LarkspanHelpDialog*>(d);
            was_help_dialog = dialog && dialog->parentWidget() == &app;
            // A different kind of dialog is turned down here instead of being dereferenced; the
            // test then fails at the check of was_help_dialog.
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->show();
            QTest::mouseClick(dialog->yes_button, Qt::LeftButton);
            QTest::mouseClick(dialog->ok_button, Qt::LeftButton);
            // Read after the click on "OK", which sets the result.
            return dialog->result();
        });
        if (about)
            app.show_about_dialog();
        else
            app.show_donate_dialog();
        QVERIFY(was_help_dialog);
        QCOMPARE(dialogs->of_kind("dialog").size(), 1);
        QCOMPARE(dialogs->of_kind("dialog").at(0).title, title);
        QCOMPARE(opened_, QList<QUrl>{page});
    }

    // Without a browser that opens, "Yes" says so and shows the address.
    void no_browser_shows_the_address_data() {
        QTest::addColumn<bool>("about");
        QTest::addColumn<QUrl>("page");
        QTest::newRow("About") << true << help_links().product_page;
        QTest::newRow("Donate") << false << help_links().donation_page;
    }
    void no_browser_shows_the_address() {
        QFETCH(bool, about);
        QFETCH(QUrl, page);
        larkspan_test::ScopedDialogs dialogs;
        // Replaces the recording opener from init() with one that reports failure, so opened_
        // stays empty here and the message box is what gets checked.
        larkspan::help::set_url_opener([](const QUrl&) { return false; });
        std::unique_ptr<LarkspanHelpDialog> dialog;
        if (about)
            dialog = std::make_unique<LarkspanAboutDialog>(nullptr);
        else
            dialog = std::make_unique<LarkspanDonateDialog>(nullptr);
        dialog->show();
        QTest::mouseClick(dialog->yes_button, Qt::LeftButton);
        const auto boxes = dialogs->of_kind("information");
        QCOMPARE(boxes.size(), 1);
        // The box carries the title of the dialog it came from, so the same check fits both rows.
        QCOMPARE(boxes[0].title, dialog->windowTitle());
        QVERIFY(boxes[0].text.startsWith("No web browser could be opened."));
        QVERIFY(boxes[0].text.endsWith(page.toDisplayString()));
    }

    // The Help menu's entries reach the dialogs and the tutorial.
    void help_menu_entries() {
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        QVERIFY(app.started());
        QMenu* help = nullptr;
        // The menu is looked up by its exact text including the mnemonic sign; if the menu is
        // renamed or given another mnemonic, help stays null and the test stops below.
        for (QAction* menu : app.menuBar()->actions()) {
            if (menu->text() == QStringLiteral("&Help"))
                help = menu->menu();
        }
        QVERIFY(help);
        // Triggers the entries in menu order, so the recorded titles also check that About comes
        // before Donate.
        for (QAction* entry : help->actions())
            entry->trigger();
        QStringList titles;
        for (const auto& call : dialogs->of_kind("dialog"))
            titles << call.title;
        QCOMPARE(titles, (QStringList{"About", "Donate"}));
        // The tutorial is not among the recorded dialogs; it is found as a child window of the
        // application that is still open after the call.
        QCOMPARE(app.findChildren<LarkspanTutorialWindow*>().size(), 1);
        QVERIFY(app.findChildren<LarkspanTutorialWindow*>().first()->isVisible());
    }

    // Only web and mail addresses leave the program.
    void only_web_and_mail_addresses_are_opened_data() {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QUrl("https://example.org/a") << true;
        QTest::newRow("http") << QUrl("http://example.org/a") << true;
        QTest::newRow("mail") << QUrl("mailto:support@example.org") << true;
        QTest::newRow("local file") << QUrl("file:///etc/passwd") << false;
        QTest::newRow("script") << QUrl("javascript:alert(1)") << false;
        // Refused although the program itself is an FTP client: such an address is not handed to
        // the browser.
        QTest::newRow("program scheme") << QUrl("ftp://example.org/") << false;
        // A default QUrl has no scheme and must be refused like the other unsupported ones.
        QTest::newRow("empty") << QUrl() << false;
    }
    void only_web_and_mail_addresses_are_opened() {
        QFETCH(QUrl, url);
        QFETCH(bool, opened);
        // Must exist before open_url() is called. A refused address has to print something and an
        // opened one nothing, which is why emptiness is compared with the expected result.
        larkspan_test::CaptureStdout out;
        QCOMPARE(larkspan::help::open_url(url), opened);
        // The return value alone would not show that the opener was left uncalled for a refused
        // address.
        QCOMPARE(opened_.size(), opened ? 1 : 0);
        QCOMPARE(out.text().isEmpty(), opened);
    }

    void configured_addresses_are_usable() {
        const larkspan::help::HelpLinks& links = help_links();
        // Asks for exactly one @ with text on both sides and no spaces: a@b passes, a@b@c and "a
        // b@c" do not.
        QVERIFY(QRegularExpression("^[^@\\s]+@[^@\\s]+$").match(links.support_email).hasMatch());
        QList<QUrl> urls{links.product_page, links.donation_page, links.maker_site};
        QStringList labels;
        for (const auto& social : links.social_pages) {
            urls << social.url;
            labels << social.label;
        }
        QCOMPARE(labels, (QStringList{"LinkedIn", "Facebook", "Twitter", "YouTube", "GitHub"}));
        for (const QUrl& url : urls) {
            // The host is checked separately because a URL can be valid without one. The address
            // is printed on failure, since the loop gives no other hint which one was wrong.
            QVERIFY2(url.isValid() && url.scheme() == "https" && !url.host().isEmpty(),
                     qPrintable(url.toString()));
        }
    }

    // ---- tutorial pages ------------------------------------------------------------------

    void pages_are_complete_documents() {
        const QStringList pages = larkspan::help::tutorial_pages(help_links());
        // Also protects the loop: QCOMPARE returns on a mismatch, so at(i) is not reached with
        // lists of different length.
        QCOMPARE(pages.size(), page_expectations().size());
        for (int i = 0; i < pages.size(); ++i) {
            const QString& html = pages.at(i);
            const PageExpectation& expected = page_expectations().at(i);
            const QString heading = QString::fromUtf8(expected.heading).toHtmlEscaped();
            const QString level = i == 0 ? "h1" : "h2";
            QVERIFY2(html.startsWith("<!DOCTYPE html>"), expected.heading);
            QVERIFY2(html.trimmed().endsWith("</html>"), expected.heading);
            QVERIFY2(html.contains("<title>" + heading + "</title>"), expected.heading);
            // For page 1 this looks for <h2>Menu Bar</h2>. Both arguments go into one arg() call,
            // so a percent sign inside a heading would not be taken for a placeholder.
            QVERIFY2(html.contains(QString("<%1>%2</%1>").arg(level, heading)), expected.heading);
            QVERIFY2(html.contains("font-family: Arial, sans-serif"), expected.heading);
            QVERIFY2(html.contains("color: #333"), expected.heading);
            QVERIFY2(html.contains("font-size: 14px"), expected.heading);
            // toHtmlEscaped() changes <, >, & and double quotes but leaves apostrophes alone, so
            // "Let's get started!" is searched for as written.
            for (const QString& label : expected.labels)
                QVERIFY2(html.contains(label.toHtmlEscaped()),
                         qPrintable(QString("%1: %2").arg(expected.heading, label)));
            // Nothing is fetched from elsewhere, and nothing runs.
            QVERIFY2(!html.contains("<script", Qt::CaseInsensitive), expected.heading);
            QVERIFY2(!html.contains("src=", Qt::CaseInsensitive), expected.heading);
        }
        // The maker's page: the support address, the web site and five buttons that ask for a
        // new browsing context.
        const QString& last = pages.last();
        QVERIFY(last.contains("mailto:" + help_links().support_email));
        QVERIFY(last.contains(help_links().maker_site.toString(QUrl::FullyEncoded)));
        // The whole tag is compared, so attribute order and spacing count. The URL is
        // percent-encoded first and then escaped for HTML, which turns an & in a query into &amp;.
        for (const auto& social : help_links().social_pages) {
            QVERIFY2(
                last.contains(QString("<a href=\"%1\" target=\"_blank\" rel=\"noopener\">%2</a>")
                                  .arg(social.url.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                       social.label)),
                qPrintable(social.label));
        }
        QVERIFY(last.contains("justify-content: space-around"));
        QVERIFY(last.contains("margin-top: 20px"));
    }

    void progress_values_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("progress");
        // Each value is (index + 1) * 100 / 11, rounded down: page 0 gives 100 / 11 = 9, page 9
        // gives 1000 / 11 = 90, and page 10 reaches exactly 100.
        const int expected[] = {9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 100};
        for (int i = 0; i < 11; ++i)
            QTest::addRow("page %d", i) << i << expected[i];
    }
    void progress_values() {
        QFETCH(int, index);
        QFETCH(int, progress);
        QCOMPARE(LarkspanTutorialWindow::progress_for_page(index, 11), progress);
    }

    // ---- tutorial window -----------------------------------------------------------------

    void tutorial_window_layout() {
        auto window = open_tutorial();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Interactive Tutorial"));
        // On a small screen the expected size shrinks with the limit: if the largest window is 800
        // by 560, that is what the test expects instead of 800 by 600.
        QCOMPARE(window->size(),
                 QSize(800, 600).boundedTo(larkspan::ui::largest_window_size(window.get())));
        QVERIFY(!window->windowIcon().isNull());
        QCOMPARE(window->tutorial_pages.size(), 11);
        QCOMPARE(window->current_page_index, 0);
        QCOMPARE(window->progress_bar->minimum(), 0);
        QCOMPARE(window->progress_bar->maximum(), 100);
        QCOMPARE(window->progress_bar->value(), 9);
        QCOMPARE(window->webView->widget()->styleSheet(),
                 QStringLiteral("background-color: #ffffff;"));

        // The view on top, below it "Previous", the bar, "Next", "Start Using App".
        const QList<QWidget*> row{window->back_button, window->progress_bar, window->next_button,
                                  window->start_button};
        // Each widget must lie below the top of the view and to the right of the one before it;
        // the first has no left neighbour to compare with.
        for (int i = 0; i < row.size(); ++i) {
            QVERIFY(row[i]->y() > window->webView->widget()->y());
            if (i > 0)
                QVERIFY(row[i]->x() > row[i - 1]->x());
        }
        QCOMPARE(larkspan::ui::plain_text(window->back_button), QStringLiteral("Previous"));
        QCOMPARE(larkspan::ui::plain_text(window->next_button), QStringLiteral("Next"));
        QCOMPARE(larkspan::ui::plain_text(window->start_button), QStringLiteral("Start Using App"));
        for (QPushButton* b : {window->back_button, window->next_button, window->start_button}) {
            QCOMPARE(b->styleSheet(), LarkspanTutorialWindow::button_style());
            QVERIFY(b->styleSheet().contains("background-color: #4CAF50"));
            QVERIFY(b->styleSheet().contains(":hover { background-color: #45a049; }"));
        }
        QVERIFY(window->progress_bar->styleSheet().contains("border: 1px solid #bbb"));
        QVERIFY(window->progress_bar->styleSheet().contains("::chunk"));
    }

    // The web view really renders the pages, and follows the buttons.
    void web_view_renders_the_pages() {
        auto window = open_tutorial();
        QVERIFY(window);
        QVERIFY(larkspan::help::web_engine_loaded());
        // The title is awaited before the text is read, because pages load asynchronously and the
        // text could otherwise still belong to an earlier page.
        QVERIFY(wait_for_title(window->webView, "Welcome to Larkspan Interactive Tutorial"));
        QVERIFY(rendered_text(window->webView).contains("Let's get started!"));

        QTest::mouseClick(window->next_button, Qt::LeftButton);
        QVERIFY(wait_for_title(window->webView, "Menu Bar"));
        QVERIFY(rendered_text(window->webView).contains("Close All Tabs"));
    }

    void navigation_stops_at_both_ends() {
        auto window = open_tutorial();
        QVERIFY(window);

        // "Previous" on the first page must change nothing: the index stays 0 and does not wrap
        // round to the last page.
        QTest::mouseClick(window->back_button, Qt::LeftButton);
        QCOMPARE(window->current_page_index, 0);
        QCOMPARE(window->progress_bar->value(), 9);

        QList<int> seen;
        // Ten clicks lead from page 0 to page 10; the two extra ones must stay there. That is why
        // 100 appears three times, and why the list begins with 18 and not 9.
        for (int i = 0; i < 12; ++i) {
            QTest::mouseClick(window->next_button, Qt::LeftButton);
            seen << window->progress_bar->value();
        }
        QCOMPARE(seen, (QList<int>{18, 27, 36, 45, 54, 63, 72, 81, 90, 100, 100, 100}));
        QCOMPARE(window->current_page_index, 10);
        // Both buttons stay enabled even at the last page; a click past the end is ignored rather
        // than prevented.
        QVERIFY(window->back_button->isEnabled());
        QVERIFY(window->next_button->isEnabled());
        // The clicks above do not wait for each page to load, so this checks that the view ends on
        // the last page requested.
        QVERIFY(wait_for_title(window->webView, "Korvane"));

        QTest::mouseClick(window->back_button, Qt::LeftButton);
        QCOMPARE(window->current_page_index, 9);
        QCOMPARE(window->progress_bar->value(), 90);
        QVERIFY(wait_for_title(window->webView, "About"));
    }

    // A link the reader follows opens in the browser, also one asking for a new browsing
    // context; the view stays on the tutorial page.
    void followed_links_open_in_the_browser_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("same context") << "";
        // The leading space separates the attribute from the closing quote of href, since the
        // template puts this text directly behind it.
        QTest::newRow("new context") << " target=\"_blank\"";
    }
    void followed_links_open_in_the_browser() {
        QFETCH(QString, target);
        auto window = open_tutorial();
        QVERIFY(window);
        const QUrl address("https://links.example.org/followed");
        // The link fills the whole viewport, so a click in the centre hits it whatever the window
        // size or font.
        window->webView->set_html(
            QString("<!DOCTYPE html><html><head><title>Links</title></head>"
                    "<body style=\"margin:0\"><a href=\"%1\"%2 style=\"display:block;"
                    "width:100vw;height:100vh\">follow</a></body></html>")
                .arg(address.toString(), target));
        QVERIFY(wait_for_title(window->webView, "Links"));

        QWidget* view = window->webView->widget();
        // Qt's web view receives its input through an inner widget that it sets as focus proxy;
        // clicks sent to the outer widget might not reach the page. Without a proxy the view
        // itself is clicked.
        QWidget* input = view->focusProxy() ? view->focusProxy() : view;
        // The page may take a moment to accept input after it is shown: click until it does.
        QElapsedTimer timer;
        timer.start();
        while (opened_.isEmpty() && timer.elapsed() < kRenderWaitMs) {
            QTest::mouseClick(input, Qt::LeftButton, {}, input->rect().center());
            // Leaves time for the followed link to come back from the web engine before another
            // click, since the test expects exactly one opened address.
            QTest::qWait(200);
        }
        QCOMPARE(opened_.size(), 1);
        QCOMPARE(opened_.first(), address);
        // Gives a wrongly started navigation time to show. Checked at once, the old title could
        // still be there although the view was about to leave the page.
        QTest::qWait(300);
        QCOMPARE(window->webView->title(), QStringLiteral("Links"));
        QVERIFY(rendered_text(window->webView).contains("follow"));
    }

    void start_using_app_closes_only_its_window() {
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        QVERIFY(app.started());
        // Called twice on purpose: each call opens a window of its own instead of raising the
        // first.
        app.show_tutorial_dialog();
        app.show_tutorial_dialog();
        // QPointer turns null when its window is deleted, which is what the test waits for after
        // "Start Using App"; a raw pointer would be left dangling.
        QList<QPointer<LarkspanTutorialWindow>> windows;
        for (auto* w : app.findChildren<LarkspanTutorialWindow*>())
            windows << w;
        QCOMPARE(windows.size(), 2);
        for (const auto& w : windows) {
            QVERIFY(w->isVisible());
            // Although it has the application as parent, the tutorial must be a separate top-level
            // window and not be embedded in it.
            QVERIFY(w->isWindow());
            QCOMPARE(w->parentWidget(), &app);
        }

        // Each window keeps its own page.
        QTest::mouseClick(windows[0]->next_button, Qt::LeftButton);
        QTest::mouseClick(windows[0]->next_button, Qt::LeftButton);
        QCOMPARE(windows[0]->current_page_index, 2);
        // Two steps from page 0 lead to index 2, and 3 * 100 / 11 rounded down is 27.
        QCOMPARE(windows[0]->progress_bar->value(), 27);
        QCOMPARE(windows[1]->current_page_index, 0);
        QCOMPARE(windows[1]->progress_bar->value(), 9);

        QTest::mouseClick(windows[0]->start_button, Qt::LeftButton);
        // Retries while the event loop runs, because the window need not be deleted within the
        // click itself.
        QTRY_VERIFY(!windows[0]);
        // The pointer is tested first, so a second window that was wrongly deleted gives a failed
        // check instead of a crash.
        QVERIFY(windows[1] && windows[1]->isVisible());
        QCOMPARE(windows[1]->current_page_index, 0);
    }
};

int main(int argc, char** argv) {
    // As in the program, the web engine is loaded only after the application object exists,
    // and the application shares no OpenGL context with it.
    QApplication app(argc, argv);
    HelpWindowsTest test;
    // The result is the number of failed tests and becomes the exit code, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "test_help_windows.moc"
