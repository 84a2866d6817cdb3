// Routes distinct time-stamped session messages through the notification filter engine with
// the default rules and merging off, and prints the messages routed per second.
//
//   bench_notification_filter [messages]     (default 100000)
//
// Runs in a temporary data folder and working directory; touches no user files.
#include "filters/notification_filter.h"
#include "storage/paths.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + "/config"));
    QApplication app(argc, argv);

    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [messages]\n", argv[0]);
        return 2;
    }
    QDir().mkpath(root.path() + "/work");
    QDir::setCurrent(root.path() + "/work");
    QDir().mkpath(larkspan::storage::database_folder());
    {
        QFile ini(larkspan::filters::merge_settings_file());
        ini.open(QIODevice::WriteOnly);
        ini.write("[General]\nmerge_messages_enabled=false\nmerge_delay=10\n");
    }

    try {
        LarkspanNotificationFilter engine;
        // A realistic mix: most lines hit one of the default rules, some hit none.
        const char* const kinds[] = {
            "Queued file for upload: C:/Sync/docs/file_%1.txt",
            "Upload confirmed: C:/Sync/docs/file_%1.txt to /site/docs/file_%1.txt",
            "Uploading file: Local Path C:/Sync/docs/file_%1.txt",
            "Directory created on server: /site/docs/dir_%1",
            "Upload failed for C:/Sync/docs/file_%1.txt: 550 Permission denied",
        };
        std::vector<QString> messages;
        messages.reserve(count);
        const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss");
        for (int i = 0; i < count; ++i)
            messages.push_back(stamp + " - " + QString::fromLatin1(kinds[i % 5]).arg(i));

        int routed = 0;
        const int reads_before = engine.rule_reads;
        QElapsedTimer timer;
        const std::clock_t cpu_start = std::clock();
        timer.start();
        for (const QString& m : messages) {
            if (engine.apply_filters(m).destination != QLatin1String("none"))
                ++routed;
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        // Processor time as well: on a busy machine it is the steadier of the two figures.
        const double cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        std::printf(
            "messages: %d\nrouted somewhere: %d\nseconds: %.3f\nmessages per second: %.0f\n"
            "microseconds per message: %.1f\ncpu seconds: %.3f\nmessages per cpu second: %.0f\n"
            "rules: %zu\nremembered texts at end: %d\nrules read while routing: %d\n",
            count, routed, seconds, count / seconds, seconds * 1e6 / count, cpu_seconds,
            count / cpu_seconds, engine.filters.size(), engine.recent_messages.size(),
            engine.rule_reads - reads_before);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
