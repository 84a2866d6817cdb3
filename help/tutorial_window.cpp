/*
 * Builds the paged tutorial window and moves through its HTML documents. The constructor fetches
 * the pages, creates the web view and the buttons, and ends by showing the first page. From then
 * on Previous and Next change current_page_index and pass it to load_tutorial_page, which sets the
 * view and the progress bar together. That method does not write the index, so calling it directly
 * shows a page without moving the place the buttons count from.
 */
#include "help/tutorial_window.h"

#include "help/help_links.h"
#include "help/page_view.h"
#include "help/tutorial_pages.h"
#include "help/url_opener.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_fit.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

LarkspanTutorialWindow::LarkspanTutorialWindow(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Window);
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(QStringLiteral("Interactive Tutorial"));
    setGeometry(100, 100, 800, 600);
    larkspan::ui::fit_to_screen(this);

    // Filled before the load at the end of the constructor, which would find no page and leave the
    // view blank.
    tutorial_pages = larkspan::help::tutorial_pages(larkspan::help::help_links());

    // Links the reader follows open in the desktop's browser; the view stays on the tutorial.
    larkspan::help::PageViewHooks hooks;
    hooks.open_link = [](const QUrl& url) { larkspan::help::open_url(url); };
    webView = larkspan::help::create_page_view(this, hooks);
    webView->widget()->setStyleSheet(QStringLiteral("background-color: #ffffff;"));

    back_button = new QPushButton(QStringLiteral("&Previous"), this);
    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, 100);
    next_button = new QPushButton(QStringLiteral("&Next"), this);
    start_button = new QPushButton(QStringLiteral("&Start Using App"), this);
    for (QPushButton* button : {back_button, next_button, start_button})
        button->setStyleSheet(button_style());
    progress_bar->setStyleSheet(progress_bar_style());

    connect(back_button, &QPushButton::clicked, this, [this] { go_to_previous_page(); });
    connect(next_button, &QPushButton::clicked, this, [this] { go_to_next_page(); });
    connect(start_button, &QPushButton::clicked, this, &QWidget::close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(webView->widget());
    auto* navigation = new QHBoxLayout();
    navigation->setContentsMargins(10, 10, 10, 10);
    navigation->addWidget(back_button);
    navigation->addWidget(progress_bar);
    navigation->addWidget(next_button);
    navigation->addWidget(start_button);
    layout->addLayout(navigation);

    load_tutorial_page(current_page_index);
}

// The page on show counts as reached, hence the + 1: of eleven pages, index 0 gives 9 (9.09 with
// the fraction cut) and index 10 gives 100. Dividing as double matters, since integer division
// would give 0 for every page but the last. `count` must not be zero.
int LarkspanTutorialWindow::progress_for_page(int index, int count) {
    return static_cast<int>(static_cast<double>(index + 1) / count * 100);
}

void LarkspanTutorialWindow::load_tutorial_page(int index) {
    // Also covers an empty list, where index 0 is already too large, so progress_for_page gets a
    // count of at least one from here.
    if (index < 0 || index >= tutorial_pages.size())
        return;
    webView->set_html(tutorial_pages.at(index));
    progress_bar->setValue(progress_for_page(index, tutorial_pages.size()));
}

void LarkspanTutorialWindow::go_to_previous_page() {
    if (current_page_index > 0) {
        --current_page_index;
        load_tutorial_page(current_page_index);
    }
}

void LarkspanTutorialWindow::go_to_next_page() {
    if (current_page_index < tutorial_pages.size() - 1) {
        ++current_page_index;
        load_tutorial_page(current_page_index);
    }
}

// With the focus the padding shrinks by 3px on each side (15 to 12, 32 to 29) to make room for the
// 3px border, so the button keeps its size.
QString LarkspanTutorialWindow::button_style() {
    return QStringLiteral(
        "QPushButton { background-color: #4CAF50; border: none; color: white; "
        "padding: 15px 32px; text-align: center; text-decoration: none; font-size: 16px; "
        "margin: 4px 2px; }\n"
        "QPushButton:hover { background-color: #45a049; }\n"
        "QPushButton:focus { border: 3px solid #1b3f8b; padding: 12px 29px; }");
}

QString LarkspanTutorialWindow::progress_bar_style() {
    return QStringLiteral(
        "QProgressBar { border: 1px solid #bbb; border-radius: 5px; text-align: center; }\n"
        "QProgressBar::chunk { background-color: #4CAF50; width: 20px; }");
}
