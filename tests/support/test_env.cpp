/*
 * Redirects the process-wide state a test would otherwise share: the XDG folders, the working
 * directory and the buffer behind std::cout. Each guard saves the old state when built and puts it
 * back when destroyed, so guards nest if they end in reverse order.
 */
#include "support/test_env.h"

#include "platform/ui/console.h"

#include <QDir>
#include <QFile>

#include <iostream>

namespace larkspan_test {

IsolatedEnvironment::IsolatedEnvironment()
    : previous_cwd_(QDir::currentPath()),
      previous_data_(qgetenv("XDG_DATA_HOME")),
      previous_config_(qgetenv("XDG_CONFIG_HOME")),
      had_data_(qEnvironmentVariableIsSet("XDG_DATA_HOME")),
      had_config_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
    QDir().mkpath(work_dir());
    QDir().mkpath(data_home());
    QDir().mkpath(config_home());
    qputenv("XDG_DATA_HOME", QFile::encodeName(data_home()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home()));
    QDir::setCurrent(work_dir());
}

IsolatedEnvironment::~IsolatedEnvironment() {
    // Leaves the temporary folder before dir_, destroyed after this body, removes it.
    QDir::setCurrent(previous_cwd_);
    // The saved value is empty both for an unset and for an empty variable; the flag tells them
    // apart.
    if (had_data_)
        qputenv("XDG_DATA_HOME", previous_data_);
    else
        qunsetenv("XDG_DATA_HOME");
    if (had_config_)
        qputenv("XDG_CONFIG_HOME", previous_config_);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

CaptureStdout::CaptureStdout() {
    // Lines printed before the capture began are not part of it.
    larkspan::flush_console();
    previous_ = std::cout.rdbuf(buffer_.rdbuf());
}

CaptureStdout::~CaptureStdout() {
    // Pending lines must land in buffer_ before std::cout gets its old buffer back.
    larkspan::flush_console();
    std::cout.rdbuf(previous_);
}

QString CaptureStdout::text() const {
    // Also the lines of the current event-loop turn, which the program writes at its end.
    larkspan::flush_console();
    return QString::fromStdString(buffer_.str());
}

QString read_text_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace larkspan_test
