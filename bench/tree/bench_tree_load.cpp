// Times the remote tree load against `lftp -e 'find; bye'` on the same tree, both as whole
// processes (start, connect, log in, walk, QUIT): our side is the larkspan_ftp tool, which
// runs the session tab's tree worker. The two run alternately in one run, each pair giving one
// time ratio, on the scripted test server and on vsftpd, with the servers' folders in memory.
// Also counts the commands each side sends, through a relay on the control connection.
//
//   bench_tree_load [--server scripted|vsftpd|both] [--pairs 7] [--warmup 1]
//                   [top_folders] [subfolders_each] [files_per_folder]   (defaults 50 9 9)

#include "bench_servers.h"
#include "paired_runs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <cstdio>
#include <stdexcept>

using namespace larkspan_bench;

namespace {

// Fills each top folder and each of its subfolders with the same number of empty files, since a
// listing needs names and not content. mkpath also creates missing parents.
void make_tree(const QString& root, int tops, int subs, int files) {
    auto fill = [&](const QString& folder) {
        QDir().mkpath(folder);
        for (int f = 0; f < files; ++f) {
            QFile file(folder + QStringLiteral("/file%1.txt").arg(f));
            file.open(QIODevice::WriteOnly);
        }
    };
    for (int t = 0; t < tops; ++t) {
        const QString top = root + QStringLiteral("/dir%1").arg(t);
        fill(top);
        for (int s = 0; s < subs; ++s)
            fill(top + QStringLiteral("/sub%1").arg(s));
    }
}

}  // namespace

// For each server kind, first proves that both programs list the same tree, then counts their
// commands through the relay, and last times them in pairs. A mismatch throws before any timing,
// so no ratio is printed for unequal work.
int main(int argc, char* argv[]) {
    const QString temp = use_memory_temp_folder();
    QCoreApplication app(argc, argv);
    QStringList servers{"scripted", "vsftpd"};
    int pairs = 7, warmup = 1;
    // Collects the bare numbers by position: top folders, subfolders in each, files per folder.
    QList<int> shape;
    QStringList args = app.arguments().mid(1);
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == "--server" && !args.isEmpty()) {
            const QString which = args.takeFirst();
            servers = which == "both" ? QStringList{"scripted", "vsftpd"} : QStringList{which};
        } else if (arg == "--pairs" && !args.isEmpty()) {
            pairs = std::max(1, args.takeFirst().toInt());
        } else if (arg == "--warmup" && !args.isEmpty()) {
            warmup = std::max(0, args.takeFirst().toInt());
        } else {
            shape.append(arg.toInt());
        }
    }
    // Positions not given fall back to the defaults, so "20 4" means 20 top folders, 4 subfolders
    // in each and 9 files per folder.
    const int tops = shape.value(0, 50), subs = shape.value(1, 9), files = shape.value(2, 9);
    // Each top folder counts itself and its subfolders. The defaults give 50 * (9 + 1) = 500
    // folders and 500 + 500 * 9 = 5000 entries; the root itself is not counted.
    const int folders = tops * (subs + 1);
    const int entries = folders + folders * files;
    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    if (lftp.isEmpty()) {
        std::fprintf(stderr, "lftp not found (scripts/setup.sh --bench installs it)\n");
        return 2;
    }
    std::printf("tree: %d entries in %d folders; temporary folder %s (%s)\n", entries, folders,
                qPrintable(temp), qPrintable(file_system_type(temp)));

    // Becomes 2 when a server does not start and 1 when a comparison or run fails. The loop goes
    // on to the next server either way, and a later failure replaces an earlier status.
    int status = 0;
    for (const QString& kind : servers) {
        BenchServer server;
        if (!server.start(kind)) {
            status = 2;
            continue;
        }
        make_tree(server.root(), tops, subs, files);
        server.hand_over_files();
        const Command ours{larkspan_ftp_tool(),
                           {"--host", QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()), "--user",
                            server.user(), "--password-file", server.password_file(), "tree"},
                           {}};
        const Command peer{lftp, {"-f", server.lftp_script("find.lftp", "find")}, {}};
        try {
            // Both sides see the whole tree, every entry classified alike.
            Command listing = ours;
            listing.args.append("--print");
            QStringList our_lines = QString::fromUtf8(run_for_output(listing)).split('\n');
            // The output ends with a line break, so split leaves an empty last item and the count
            // is the one before it: "./a", "1 entries", "" has it at index 1.
            const QString count_line =
                our_lines.size() >= 2 ? our_lines[our_lines.size() - 2] : QString();
            // Keeps the entry lines and drops the count line, which does not start with "./".
            our_lines = our_lines.filter(QRegularExpression("^\\./"));
            // The pattern asks for one more character after "./", which leaves out a line for the
            // root folder itself.
            QStringList peer_lines = QString::fromUtf8(run_for_output(peer))
                                         .split('\n')
                                         .filter(QRegularExpression("^\\./."));
            const QSet<QString> our_set(our_lines.begin(), our_lines.end());
            const QSet<QString> peer_set(peer_lines.begin(), peer_lines.end());
            // A folder that one side shows as "./dir0/" and the other as "./dir0" counts twice,
            // once in each set difference.
            const int differences =
                (our_set - peer_set).size() + (peer_set - our_set).size() +
                (our_lines.size() - our_set.size());  // an entry shown twice counts too
            std::printf(
                "%s (folder on %s): larkspan %s, lftp find %lld entries, %d listed or "
                "classified differently\n",
                qPrintable(kind), qPrintable(file_system_type(server.root())),
                qPrintable(count_line), static_cast<long long>(peer_lines.size()), differences);
            // The count is also held against the tree made above, so two lists that agree but both
            // lack entries still fail.
            if (count_line != QStringLiteral("%1 entries").arg(entries) || differences != 0)
                throw std::runtime_error("larkspan did not load the tree as lftp lists it");

            // Commands, counted on the control connection.
            CommandRelay relay(server.port());
            Command counted_ours = ours;
            // Same command, but connected to the relay's port in place of the server's. The time
            // that run_once returns is not used here.
            counted_ours.args[1] = QStringLiteral("ftp://127.0.0.1:%1").arg(relay.port());
            run_once(counted_ours);
            const QStringList our_commands = relay.commands();
            // Empties the record so that the second list holds lftp's commands alone.
            relay.clear();
            const QString counted_script =
                server.lftp_script("find-relay.lftp", "find", relay.port());
            run_once(Command{lftp, {"-f", counted_script}, {}});
            const QStringList peer_commands = relay.commands();
            std::printf("  commands: larkspan %lld (%s)\n             lftp %lld (%s)\n",
                        static_cast<long long>(our_commands.size()),
                        qPrintable(command_summary(our_commands)),
                        static_cast<long long>(peer_commands.size()),
                        qPrintable(command_summary(peer_commands)));

            // The timed runs use the commands with the server's own port, so the relay adds
            // nothing to either side's time.
            print_pairs(QStringLiteral("  tree walk, larkspan / lftp find (%1)").arg(kind),
                        run_pairs(ours, peer, pairs, warmup));
        } catch (const std::exception& e) {
            // Caught inside the loop, so one server's failure does not keep the next from being
            // measured.
            std::fprintf(stderr, "%s: %s\n", qPrintable(kind), e.what());
            status = 1;
        }
    }
    return status;
}
