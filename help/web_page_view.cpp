// The tutorial's web engine view. Built as a module of its own, loaded by the program the first
// time a tutorial window opens (see page_view.h); it uses nothing of the program but that
// header.
#include "help/page_view.h"

#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <utility>

namespace {

using larkspan::help::PageView;
using larkspan::help::PageViewHooks;

using LinkHandler = std::function<void(const QUrl&)>;

// Stands in for the new browsing context a link asks for: hands the link's address to the
// program instead of loading it, and goes.
class LinkCatcher : public QWebEnginePage {
  public:
    LinkCatcher(QWebEngineProfile* profile, QObject* parent, LinkHandler open_link)
        : QWebEnginePage(profile, parent), open_link_(std::move(open_link)) {}

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (!handled_) {
            handled_ = true;
            if (open_link_)
                open_link_(url);
            deleteLater();
        }
        return false;
    }

  private:
    LinkHandler open_link_;
    bool handled_ = false;
};

// A page that shows only the documents it is given: a followed link goes to the program, and
// no other navigation (a form, a redirect, a history step) is made.
class TutorialPage : public QWebEnginePage {
  public:
    TutorialPage(QWebEngineProfile* profile, QObject* parent, LinkHandler open_link)
        : QWebEnginePage(profile, parent), open_link_(std::move(open_link)) {
        settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
        if (type == NavigationTypeLinkClicked) {
            if (open_link_)
                open_link_(url);
            return false;
        }
        // The documents set by set_html arrive as data: addresses.
        return type == NavigationTypeTyped && url.scheme() == QLatin1String("data");
    }

    QWebEnginePage* createWindow(WebWindowType) override {
        return new LinkCatcher(profile(), this, open_link_);
    }

  private:
    LinkHandler open_link_;
};

// The web engine draws through OpenGL when the display offers it. Without it (a display with
// no OpenGL, or none at all) it would end the program on its first view: draw in software then.
void choose_renderer() {
    static bool chosen = false;
    if (chosen)
        return;
    chosen = true;
    const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    if (!shared || !shared->isValid())
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
}

class WebPageView : public QWebEngineView, public PageView {
  public:
    WebPageView(QWidget* parent, const PageViewHooks& hooks)
        : QWebEngineView((choose_renderer(), parent)) {
        // Off the record: the tutorial leaves no cache, cookies or history on disk.
        profile_ = new QWebEngineProfile(this);
        page_ = new TutorialPage(profile_, this, hooks.open_link);
        setPage(page_);
        setContextMenuPolicy(Qt::NoContextMenu);
        connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
            if (load_finished_)
                load_finished_(ok);
        });
    }
    ~WebPageView() override {
        // A profile must outlive its pages.
        delete page_;
    }

    QWidget* widget() override { return this; }
    void set_html(const QString& html) override { setHtml(html); }
    QString title() const override { return QWebEngineView::title(); }
    void to_plain_text(std::function<void(const QString&)> done) override {
        page_->toPlainText([done = std::move(done)](const QString& text) { done(text); });
    }
    void set_load_finished_handler(std::function<void(bool)> handler) override {
        load_finished_ = std::move(handler);
    }

  private:
    QWebEngineProfile* profile_ = nullptr;
    TutorialPage* page_ = nullptr;
    std::function<void(bool)> load_finished_;
};

}  // namespace

extern "C" Q_DECL_EXPORT PageView* larkspan_create_page_view(QWidget* parent,
                                                             const PageViewHooks& hooks) {
    return new WebPageView(parent, hooks);
}
