#include "help/page_view.h"

#include "platform/ui/console.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QTextBrowser>
#include <QTimer>

#include <unistd.h>

namespace larkspan::help {

namespace {

// The module's file name and the folder the build puts it in (set by the build).
const char* const kModuleFile = LARKSPAN_WEBVIEW_MODULE_FILE;
const char* const kModuleBuildDir = LARKSPAN_WEBVIEW_MODULE_DIR;

CreatePageViewFunction g_create = nullptr;
bool g_tried = false;

// The web engine asks, when it is loaded, for OpenGL contexts shared from the start of the
// program. The program does not share them on purpose (they cost memory and start-up time for
// a window most runs never open), and the view draws in software instead: drop that advice.
QtMessageHandler g_previous_handler = nullptr;
void drop_sharing_advice(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.contains(QLatin1String("AA_ShareOpenGLContexts")))
        return;
    if (g_previous_handler)
        g_previous_handler(type, context, text);
    else
        qt_message_output(type, context, text);
}

// The web engine's renderer refuses to start as root inside its sandbox, and would take the
// whole program down with it. The tutorial shows only the program's own pages, with scripts
// off and no navigation, so as root it runs without the sandbox.
void prepare_web_engine_sandbox() {
    if (::geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    larkspan::print_line(QStringLiteral(
        "Running as root: the tutorial's web view runs without the web engine's sandbox"));
}

CreatePageViewFunction load_module() {
    if (g_tried)
        return g_create;
    g_tried = true;
    const QString file = QString::fromUtf8(kModuleFile);
    const QStringList candidates{QCoreApplication::applicationDirPath() + QLatin1Char('/') + file,
                                 QString::fromUtf8(kModuleBuildDir) + QLatin1Char('/') + file};
    QString reason = QStringLiteral("%1 not found").arg(file);
    for (const QString& path : candidates) {
        if (!QFileInfo(path).isFile())
            continue;
        prepare_web_engine_sandbox();
        QLibrary library(path);
        g_previous_handler = qInstallMessageHandler(drop_sharing_advice);
        const bool loaded = library.load();
        qInstallMessageHandler(g_previous_handler);
        if (!loaded) {
            reason = library.errorString();
            continue;
        }
        // The module stays loaded for the rest of the run (QLibrary does not unload it).
        g_create = reinterpret_cast<CreatePageViewFunction>(library.resolve(kCreatePageViewSymbol));
        if (g_create)
            return g_create;
        reason = library.errorString();
    }
    larkspan::print_line(QStringLiteral("Error loading the web view, the tutorial is shown as "
                                        "plain rich text: ") +
                         reason);
    return nullptr;
}

// The stand-in when the web engine cannot be loaded: Qt's rich-text view, which follows no
// link itself either.
class TextPageView : public QTextBrowser, public PageView {
  public:
    TextPageView(QWidget* parent, const PageViewHooks& hooks) : QTextBrowser(parent) {
        setOpenLinks(false);
        setOpenExternalLinks(false);
        connect(this, &QTextBrowser::anchorClicked, this,
                [open = hooks.open_link](const QUrl& url) {
                    if (open)
                        open(url);
                });
    }
    QWidget* widget() override { return this; }
    void set_html(const QString& html) override {
        setHtml(html);
        QTimer::singleShot(0, this, [this] {
            if (load_finished_)
                load_finished_(true);
        });
    }
    QString title() const override { return documentTitle(); }
    void to_plain_text(std::function<void(const QString&)> done) override { done(toPlainText()); }
    void set_load_finished_handler(std::function<void(bool)> handler) override {
        load_finished_ = std::move(handler);
    }

  private:
    std::function<void(bool)> load_finished_;
};

}  // namespace

PageView* create_page_view(QWidget* parent, const PageViewHooks& hooks) {
    if (CreatePageViewFunction create = load_module())
        return create(parent, hooks);
    return new TextPageView(parent, hooks);
}

bool web_engine_loaded() {
    return g_create != nullptr;
}

}  // namespace larkspan::help
