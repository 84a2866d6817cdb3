/*
 * Seals passwords with a secret key kept in a file of the user, and opens them again.
 * protect_password and unprotect_password both get the key from load_key, which reads the file
 * through read_key; only protect_password lets it make a new key through create_key. A sealed
 * password is a marker followed by Base64 of nonce, authentication tag and ciphertext, so it can
 * be opened only with the key file that sealed it. One mutex serialises the loading of the key,
 * another guards the handler that receives notices for the user.
 */
#include "storage/password.h"

#include "storage/paths.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace larkspan::storage {

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;

std::mutex notice_mutex;
void notice_on_stderr(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// A static inside the function is set up at its first use, whatever the order in which other
// static objects are initialised. Callers hold notice_mutex.
PasswordNotice& notice_handler() {
    static PasswordNotice handler = notice_on_stderr;
    return handler;
}

void tell(const QString& text) {
    // The handler runs with this mutex held and, when read_key calls, with key_mutex held too. It
    // must not call set_password_notice, protect_password or unprotect_password: the mutexes are
    // not recursive, and the thread would wait for itself.
    std::lock_guard<std::mutex> lock(notice_mutex);
    if (notice_handler())
        notice_handler()(text);
}
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;

std::mutex key_mutex;

void ensure_sodium() {
    // Runs once, and its result is remembered for later calls. sodium_init returns 1 when the
    // library was already initialised, so only a negative result is a failure.
    static const int result = sodium_init();
    if (result < 0)
        throw PasswordError("The encryption library could not be initialised.");
}

QString error_text(const QString& what, const QString& path) {
    return what + QStringLiteral(" ") + path + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

// A key file that others could write to.
class UntrustedKey : public PasswordError {
  public:
    // A type of its own lets load_key set aside a key for this reason alone; a damaged or
    // unreadable key raises a plain PasswordError and stays where it is.
    explicit UntrustedKey(const QString& message) : PasswordError(message.toStdString()) {}
};

// Makes a folder of this user readable by this user alone (not through a link).
void make_folder_private(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    // For example, mode 0755 leaves 055 under the mask and becomes 0700, while 0700 leaves 0 and
    // is not touched.
    if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
        ::chmod(native.constData(), 0700);
    }
}

// Fills `key`, which must have room for kKeyBytes. False means only that there is no file; every
// other obstacle throws, so that load_key does not take it for a first use.
bool read_key(const QString& path, unsigned char* key) {
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so that something other than a file planted there cannot hang the program.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw PasswordError(
            error_text(QStringLiteral("Cannot read the password key"), path).toStdString());
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the one read below
    // even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        throw PasswordError(QStringLiteral("The password key %1 is not a file of this user.")
                                .arg(path)
                                .toStdString());
    }
    // A key that others could have written may be one they chose: it is not used.
    if ((st.st_mode & 022) != 0) {
        ::close(fd);
        throw UntrustedKey(QStringLiteral("The password key ") + path +
                           QStringLiteral(" could be changed by other users, so it is not used: "
                                          "saved passwords cannot be read until they are saved "
                                          "again."));
    }
    // The key must stay readable by this user alone, and so must its folder. A key others
    // could read may have been read: the passwords it protects are said to be at risk, once
    // (the key is private from then on).
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) != 0) {
            ::close(fd);
            throw PasswordError(
                error_text(QStringLiteral("Cannot make the password key private"), path)
                    .toStdString());
        }
        // `st` still holds the mode from before the fchmod. With 0640 the notice is given; with
        // 0610 others could not read the key, so it is made private without one.
        if ((st.st_mode & 044) != 0) {
            tell(QStringLiteral("The password key %1 was readable by other users. It is private "
                                "now, but the saved passwords may have been read: change them on "
                                "their servers and save them again.")
                     .arg(path));
        }
    }
    make_folder_private(QFileInfo(path).absolutePath());
    std::size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted; end of file or an error
    // leaves `got` short, which is refused below.
    while (got < kKeyBytes) {
        const ssize_t n = ::read(fd, key + got, kKeyBytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    unsigned char extra;
    // Tries for one byte past the key, so a file that is too long is refused like one that is too
    // short instead of being cut to size.
    const bool longer = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (got != kKeyBytes || longer) {
        throw PasswordError(
            QStringLiteral("The password key file %1 is damaged.").arg(path).toStdString());
    }
    return true;
}

void create_key(const QString& path, unsigned char* key) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw PasswordError(QStringLiteral("Cannot create the folder %1 for the password key.")
                                .arg(folder)
                                .toStdString());
    }
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    randombytes_buf(key, kKeyBytes);
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the open fail instead of replacing an existing key, which would make the
    // passwords sealed with it unreadable. The file has mode 0600 from its creation.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process created it first: use that one.
        if (errno == EEXIST && read_key(path, key))
            return;
        throw PasswordError(
            error_text(QStringLiteral("Cannot create the password key"), path).toStdString());
    }
    std::size_t put = 0;
    while (put < kKeyBytes) {
        const ssize_t n = ::write(fd, key + put, kKeyBytes - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        put += static_cast<std::size_t>(n);
    }
    // The key must be on disk before a password sealed with it is handed out: losing the key in a
    // crash would lose that password.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file is removed, since read_key would report it as damaged from then on.
    if (put != kKeyBytes || !synced) {
        ::unlink(native.constData());
        throw PasswordError(
            error_text(QStringLiteral("Cannot write the password key"), path).toStdString());
    }
}

// Loads the key, creating it on first use when `create` is set. Returns false when there is
// no key and none was to be created.
// A key that others could have changed is refused; a password saved anew then gets a new key,
// and the refused one is kept aside under another name (nothing is overwritten).
bool load_key(unsigned char* key, bool create) {
    // Makes looking for the key and creating it one step among the threads of this program;
    // between processes, O_EXCL in create_key settles it.
    std::lock_guard<std::mutex> lock(key_mutex);
    const QString path = password_key_file();
    try {
        if (read_key(path, key))
            return true;
    } catch (const UntrustedKey&) {
        // Reading an old password gains nothing from a new key, so the refusal goes to the caller.
        if (!create)
            throw;
        const QString aside =
            path + QStringLiteral(".untrusted-") +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
        // QFile::rename does not overwrite, so if the name is taken the refusal is passed on and
        // the key stays in place.
        if (!QFile::rename(path, aside))
            throw;
    }
    if (!create)
        return false;
    create_key(path, key);
    return true;
}

}  // namespace

void set_password_notice(PasswordNotice notice) {
    std::lock_guard<std::mutex> lock(notice_mutex);
    // An empty notice restores the output on stderr.
    notice_handler() = notice ? std::move(notice) : PasswordNotice(notice_on_stderr);
}

QString password_key_file() {
    return key_folder() + QStringLiteral("/password.key");
}

QString protect_password(const QString& clear) {
    ensure_sodium();
    unsigned char key[kKeyBytes];
    load_key(key, true);
    const QByteArray plain = clear.toUtf8();
    // The nonce takes 24 bytes and the tag 16, so a 3-byte password gives 43 bytes, or 60 Base64
    // characters after the marker.
    QByteArray sealed(static_cast<int>(kNonceBytes + kMacBytes) + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // A fresh nonce for each call: one must not be used twice with the same key. It is no secret
    // and is stored in front, where unprotect_password finds it.
    randombytes_buf(out, kNonceBytes);
    crypto_secretbox_easy(out + kNonceBytes,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), out, key);
    sodium_memzero(key, sizeof key);
    return kProtectedMarker + QString::fromLatin1(sealed.toBase64());
}

QString unprotect_password(const QString& stored) {
    // Text without the marker was not sealed here and is returned unchanged, without needing a
    // key.
    if (!stored.startsWith(kProtectedMarker))
        return stored;
    ensure_sodium();
    const QByteArray encoded = stored.mid(kProtectedMarker.size()).toLatin1();
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Exactly 40 bytes is a sealed empty password; anything shorter would make the sizes computed
    // below negative.
    if (!decoded || decoded.decoded.size() < static_cast<int>(kNonceBytes + kMacBytes)) {
        throw PasswordError("The stored password is damaged and cannot be read.");
    }
    unsigned char key[kKeyBytes];
    if (!load_key(key, false)) {
        throw PasswordError(
            "The stored password cannot be read: the password key of this user is missing.");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    const int sealed_size = decoded.decoded.size() - static_cast<int>(kNonceBytes);
    // With 43 decoded bytes, 19 follow the nonce, and without the tag 3 remain for the password.
    QByteArray plain(sealed_size - static_cast<int>(kMacBytes), '\0');
    const int rc =
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kNonceBytes,
                                   static_cast<unsigned long long>(sealed_size), in, key);
    // Wiped before the result is looked at, so the key is also cleared when the next step throws.
    sodium_memzero(key, sizeof key);
    if (rc != 0) {
        throw PasswordError(
            "The stored password cannot be read: it was protected with another key or altered.");
    }
    return QString::fromUtf8(plain);
}

}  // namespace larkspan::storage
