#pragma once

#include <QStringList>
#include <QWidget>

class QProgressBar;
class QPushButton;

namespace larkspan::help {
class PageView;
}

// The paged tutorial: eleven HTML pages shown one at a time in a web view, with "Previous" and
// "Next", a progress bar and "Start Using App", which closes the window. Every opening is a
// window of its own with its own page; it goes when closed.
//
// The first window loads the web engine (see page_view.h); until then the program has not
// paid for it.
class LarkspanTutorialWindow : public QWidget {
    Q_OBJECT

  public:
    explicit LarkspanTutorialWindow(QWidget* parent = nullptr);

    // Shows page `index` and sets the progress bar to the share of the tour reached.
    void load_tutorial_page(int index);
    // One page back or forward; nothing happens at either end.
    void go_to_previous_page();
    void go_to_next_page();

    static QString button_style();
    static QString progress_bar_style();
    // The progress shown with page `index` of `count`: the whole percentage reached.
    static int progress_for_page(int index, int count);

    // The web view (a QWebEngineView), through the program's view of it.
    larkspan::help::PageView* webView = nullptr;
    QPushButton* back_button = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* start_button = nullptr;
    QStringList tutorial_pages;
    int current_page_index = 0;
};
