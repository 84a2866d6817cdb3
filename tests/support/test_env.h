#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <sstream>
#include <streambuf>

namespace larkspan_test {

// Gives a test its own per-user data and config folders (XDG_DATA_HOME, XDG_CONFIG_HOME) and
// its own working directory, all inside one temporary folder; restores everything afterwards.
class IsolatedEnvironment {
  public:
    IsolatedEnvironment();
    ~IsolatedEnvironment();

    QString root() const { return dir_.path(); }
    QString work_dir() const { return dir_.path() + QStringLiteral("/work"); }
    QString data_home() const { return dir_.path() + QStringLiteral("/data"); }
    QString config_home() const { return dir_.path() + QStringLiteral("/config"); }

  private:
    QTemporaryDir dir_;
    QString previous_cwd_;
    QByteArray previous_data_;
    QByteArray previous_config_;
    bool had_data_;
    bool had_config_;
};

// Collects what the program writes to standard output while it lives.
class CaptureStdout {
  public:
    CaptureStdout();
    ~CaptureStdout();
    QString text() const;

  private:
    std::stringstream buffer_;
    std::streambuf* previous_ = nullptr;
};

// Reads a whole text file (empty when missing).
QString read_text_file(const QString& path);

}  // namespace larkspan_test
