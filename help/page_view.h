#pragma once

// The view that shows the tutorial's HTML pages. The program's view is a web engine view that
// lives in a module of its own, loaded the first time a tutorial window opens, so that the web
// engine costs nothing at start-up. This header is all the module and the program share: it
// has no out-of-line code and no meta-object, so the module needs nothing from the program.

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace larkspan::help {

class PageView {
  public:
    virtual ~PageView() = default;

    // The view's widget; the view lives as long as this widget (it is owned by its parent).
    virtual QWidget* widget() = 0;
    // Shows a complete HTML document. The view never navigates anywhere else: a link the user
    // follows, also one asking for a new browsing context, goes to the view's link handler.
    virtual void set_html(const QString& html) = 0;
    // The title of the page shown.
    virtual QString title() const = 0;
    // Hands the text of the page shown to `done`, now or once the page has it.
    virtual void to_plain_text(std::function<void(const QString&)> done) = 0;
    // Called after each page has finished loading, with whether it loaded.
    virtual void set_load_finished_handler(std::function<void(bool)> handler) = 0;
};

// What a view needs from the program.
struct PageViewHooks {
    // Opens a link the user followed outside the view (in the desktop's browser).
    std::function<void(const QUrl&)> open_link;
};

// The module's entry point: builds a view as a child of `parent`.
using CreatePageViewFunction = PageView* (*)(QWidget* parent, const PageViewHooks& hooks);
inline constexpr const char* kCreatePageViewSymbol = "larkspan_create_page_view";

// Builds the tutorial's view as a child of `parent`: the web engine view from its module, or,
// when the module cannot be loaded, a plain rich-text view (the reason goes to standard output).
// Defined in the program, not in the module.
PageView* create_page_view(QWidget* parent, const PageViewHooks& hooks);

// Whether the web engine module is in use (loaded by an earlier create_page_view).
bool web_engine_loaded();

}  // namespace larkspan::help
