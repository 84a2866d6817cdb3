// Start-up time of the program to its first shown main window, and its memory once idle.
//
//   bench_startup [runs] [--tutorial]     (default 10 runs)
//
// The benchmark starts itself `runs` times as a fresh process. Each child does what the
// program's entry point does (application object, main window, show), notes the moment the
// window is first exposed on the display, idles for two seconds and reports its resident and
// proportional set sizes. With --tutorial the child then opens the tutorial, as the Help menu
// does, and reports how long its first page took to render and the memory after two more
// seconds of idling. Start-up is measured from just before the child process is spawned,
// so it includes loading the shared libraries. Every child works in its own temporary data
// folder and working directory; no user file is touched.
//
// Run it under the display the program would use, e.g. `xvfb-run -a bench_startup`.
// LARKSPAN_BENCH_SHARED_GL=1 shares the application's OpenGL contexts from the start, which
// the program does not do; it shows what that would cost.
#include "app/main_window.h"
#include "help/page_view.h"
#include "help/tutorial_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

qint64 monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A "Name:   123 kB" line of a /proc file, in kB; -1 when missing.
long proc_kb(const char* file, const char* name) {
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Processor time (user and system) this process has used, in milliseconds.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

class ExposeWatcher : public QObject {
  public:
    qint64 exposed_at = 0;
    double cpu_at_expose = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && exposed_at == 0) {
            if (auto* window = qobject_cast<QWindow*>(watched); window && window->isExposed()) {
                exposed_at = monotonic_ns();
                cpu_at_expose = cpu_ms();
            }
        }
        return false;
    }
};

void report(const char* what, double ms, double cpu) {
    std::printf("%s %.1f %.1f %ld %ld\n", what, ms, cpu, proc_kb("/proc/self/status", "VmRSS"),
                proc_kb("/proc/self/smaps_rollup", "Pss"));
    std::fflush(stdout);
}

// One start of the program, as its entry point does it.
int child(int argc, char** argv, qint64 spawned_at, bool tutorial) {
    ExposeWatcher watcher;
    // The program's entry point shares no OpenGL context (see the README): setting that here
    // shows what sharing would cost.
    if (qEnvironmentVariableIsSet("LARKSPAN_BENCH_SHARED_GL"))
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    LarkspanFTPApp window;
    if (!window.started())
        return 1;
    window.winId();  // creates the native window, so the watcher can be installed first
    window.windowHandle()->installEventFilter(&watcher);
    window.show();
    QTimer::singleShot(2000, &app, [&] {
        report("start", (watcher.exposed_at - spawned_at) / 1e6, watcher.cpu_at_expose);
        if (!tutorial) {
            app.exit(0);
            return;
        }
        const qint64 opened_at = monotonic_ns();
        const double cpu_before = cpu_ms();
        window.show_tutorial_dialog();
        auto* tutorial = window.findChild<LarkspanTutorialWindow*>();
        tutorial->webView->set_load_finished_handler([&, opened_at, cpu_before](bool) {
            static bool once = false;
            if (once)
                return;
            once = true;
            const double ms = (monotonic_ns() - opened_at) / 1e6;
            const double cpu = cpu_ms() - cpu_before;
            QTimer::singleShot(2000, &app, [&app, ms, cpu] {
                report("tutorial", ms, cpu);
                app.exit(0);
            });
        });
    });
    return app.exec();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()
               ? 0
               : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    const QByteArray spawned = qgetenv("LARKSPAN_BENCH_SPAWNED_AT");
    if (!spawned.isEmpty())
        return child(argc, argv, spawned.toLongLong(),
                     qEnvironmentVariableIsSet("LARKSPAN_BENCH_TUTORIAL"));

    QCoreApplication core(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    const bool tutorial = args.removeAll(QStringLiteral("--tutorial")) > 0;
    const int runs = args.isEmpty() ? 10 : args.first().toInt();
    if (runs <= 0) {
        std::fprintf(stderr, "usage: %s [runs] [--tutorial]\n", argv[0]);
        return 2;
    }
    std::vector<double> startup, cpu, rss, pss, open, open_cpu, open_rss, open_pss;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir root;
        QDir().mkpath(root.path() + "/work");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", root.path() + "/data");
        env.insert("XDG_CONFIG_HOME", root.path() + "/config");
        process.setWorkingDirectory(root.path() + "/work");
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 spawned_at = monotonic_ns();
        env.insert("LARKSPAN_BENCH_SPAWNED_AT", QString::number(spawned_at));
        if (tutorial)
            env.insert("LARKSPAN_BENCH_TUTORIAL", "1");
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationFilePath(), QStringList());
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        for (const QByteArray& line : process.readAllStandardOutput().trimmed().split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(' ');
            if (fields[0] != "start" && fields[0] != "tutorial")
                continue;  // the program's own output
            if (fields.size() != 5) {
                std::fprintf(stderr, "run %d: unexpected output\n", i + 1);
                return 1;
            }
            const bool start = fields[0] == "start";
            (start ? startup : open).push_back(fields[1].toDouble());
            (start ? cpu : open_cpu).push_back(fields[2].toDouble());
            (start ? rss : open_rss).push_back(fields[3].toDouble());
            (start ? pss : open_pss).push_back(fields[4].toDouble());
            std::printf(
                "run %2d: %s after %7.1f ms (%6.1f ms processor), idle RSS %6.0f kB, "
                "PSS %6.0f kB\n",
                i + 1, start ? "first window" : "tutorial page", fields[1].toDouble(),
                fields[2].toDouble(), fields[3].toDouble(), fields[4].toDouble());
        }
    }
    if (startup.size() != std::size_t(runs) || (tutorial && open.size() != std::size_t(runs))) {
        std::fprintf(stderr, "some runs reported nothing\n");
        return 1;
    }
    std::printf(
        "median of %d runs: first window after %.1f ms (%.1f ms processor), idle RSS "
        "%.1f MiB, PSS %.1f MiB\n",
        runs, median(startup), median(cpu), median(rss) / 1024, median(pss) / 1024);
    if (tutorial)
        std::printf(
            "median of %d runs: tutorial page after %.1f ms (%.1f ms processor), then idle "
            "RSS %.1f MiB, PSS %.1f MiB\n",
            runs, median(open), median(open_cpu), median(open_rss) / 1024, median(open_pss) / 1024);
    return 0;
}
