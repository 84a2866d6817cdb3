#pragma once

// One check run against every server that stores UTF-8 names without listing UTF8 in FEAT
// (vsftpd's default, and the scripted server with raw_names): its login folder holds
// "naïve.txt" written as UTF-8 bytes, "café.txt" written in Latin-1 (not valid UTF-8) and
// the folder "dïr" (UTF-8) holding "été.txt" (UTF-8).

#include "platform/ftp/ftp_client.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspan_test {

inline QList<QByteArray> names_on_disk(const QByteArray& folder) {
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* e = ::readdir(dir))
            names.append(QByteArray(e->d_name));
        ::closedir(dir);
    }
    return names;
}

inline bool write_raw(const QByteArray& path, const QByteArray& content) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), content.size()) == content.size();
    ::close(fd);
    return ok;
}

// Makes the names described above in `root`.
inline bool make_unlisted_utf8_names(const QString& root) {
    const QByteArray r = QFile::encodeName(root);
    return write_raw(r + "/na\xc3\xafve.txt", "utf-8") &&
           write_raw(r + "/caf\xe9.txt", "latin-1") &&
           ::mkdir((r + "/d\xc3\xafr").constData(), 0777) == 0 &&
           ::chmod((r + "/d\xc3\xafr").constData(), 0777) == 0 &&
           write_raw(r + "/d\xc3\xafr/\xc3\xa9t\xc3\xa9.txt", "four");
}

// Each name is shown right and reached by its very bytes: sizes, a folder changed into,
// renames and deletions. `login_folder` is what PWD names at login.
inline void check_unlisted_utf8_names(larkspan::ftp::Client& c, const QString& root,
                                      const QString& login_folder) {
    const QString naive = QString::fromUtf8("na\xc3\xafve.txt");
    const QString cafe = QString::fromLatin1("caf\xe9.txt");
    const QString dir = QString::fromUtf8("d\xc3\xafr");
    const QString ete = QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt");
    const QByteArray disk = QFile::encodeName(root);
    QVERIFY(!c.utf8());
    QStringList names = c.nlst();
    names.sort();
    QCOMPARE(names, (QStringList{cafe, dir, naive}));
    QCOMPARE(c.size(naive), std::uint64_t(5));
    QCOMPARE(c.size(cafe), std::uint64_t(7));
    // vsftpd answers NLST of a folder with paths ("dïr/été.txt").
    const auto last = [](QStringList names) {
        for (QString& name : names)
            name = name.mid(name.lastIndexOf('/') + 1);
        return names;
    };
    QCOMPARE(last(c.nlst(dir)), QStringList{ete});
    QCOMPARE(c.size(dir + "/" + ete), std::uint64_t(4));
    QStringList listed;
    for (const QString& line : c.list(dir))
        listed << line.mid(line.lastIndexOf(' ') + 1);
    QCOMPARE(listed, QStringList{ete});
    c.cwd(dir);
    const QString slash = login_folder.endsWith('/') ? QString() : QStringLiteral("/");
    QCOMPARE(c.pwd(), login_folder + slash + dir);
    QCOMPARE(c.size(ete), std::uint64_t(4));
    c.cwd(login_folder);
    // Renamed within their folder and moved into the UTF-8 folder: the new names keep the
    // bytes of the names they come from.
    c.rename(naive, dir + "/" + naive);
    c.rename(cafe, cafe + ".old");
    QVERIFY(names_on_disk(disk + "/d\xc3\xafr").contains("na\xc3\xafve.txt"));
    QVERIFY(names_on_disk(disk).contains("caf\xe9.txt.old"));
    QVERIFY(!names_on_disk(disk).contains("na\xc3\xafve.txt"));
    QVERIFY(!names_on_disk(disk).contains("caf\xe9.txt"));
    c.dele(dir + "/" + naive);
    c.dele(dir + "/" + ete);
    QVERIFY(names_on_disk(disk + "/d\xc3\xafr").size() == 2);  // "." and ".."
    names = c.nlst();
    names.sort();
    QCOMPARE(names, (QStringList{cafe + ".old", dir}));
}

}  // namespace larkspan_test
