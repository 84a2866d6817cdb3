#include "app/app_log.h"

#include <QDir>
#include <QFileInfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <iostream>

namespace larkspan {

namespace {

// The level name in capitals ("INFO"), as the log's readers expect.
class UpperLevelName : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto name = spdlog::level::to_string_view(msg.level);
        for (char c : name)
            dest.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelName>();
    }
};

}  // namespace

std::shared_ptr<spdlog::logger> make_app_logger(const QString& file) {
    spdlog::sink_ptr sink;
    try {
        QDir().mkpath(QFileInfo(file).absolutePath());
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            QFile::encodeName(file).toStdString(), false);
    } catch (const spdlog::spdlog_ex& e) {
        std::cerr << "Cannot open the application log " << file.toStdString() << ": " << e.what()
                  << '\n';
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    auto logger = std::make_shared<spdlog::logger>("larkspan", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger;
}

void log_info(spdlog::logger& logger, const QString& message) {
    const QByteArray utf8 = message.toUtf8();
    logger.info(spdlog::string_view_t(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

}  // namespace larkspan
