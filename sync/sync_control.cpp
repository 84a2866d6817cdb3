#include "sync/sync_control.h"

#include "platform/ui/dialogs.h"

#include <QMessageBox>
#include <QMetaObject>

#include <optional>

namespace larkspan::sync {

bool SyncControl::wait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, duration, [this] { return abandoned_; });
    return !abandoned_;
}

void SyncControl::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_all();
}

bool SyncControl::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

void SyncControl::set_question_target(QObject* ui_context, QWidget* parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    ui_context_ = ui_context;
    parent_ = parent;
}

bool SyncControl::ask(const QString& title, const QString& text) {
    struct Answer {
        std::optional<bool> yes;
    };
    auto answer = std::make_shared<Answer>();
    std::unique_lock<std::mutex> lock(mutex_);
    if (abandoned_ || !ui_context_)
        return false;
    QPointer<QWidget> parent = parent_;
    // The request holds only shared state: when the program ends before it runs, abandon()
    // has already released the worker.
    const bool posted = QMetaObject::invokeMethod(
        ui_context_.data(),
        [self = shared_from_this(), answer, parent, title, text] {
            bool ended = false;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                ended = self->abandoned_;
            }
            const bool yes = !ended && larkspan::ui::dialogs().question(
                                           parent.data(), title, text,
                                           QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                answer->yes = yes;
            }
            self->changed_.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted)
        return false;
    changed_.wait(lock, [&] { return answer->yes.has_value() || abandoned_; });
    return answer->yes.value_or(false) && !abandoned_;
}

}  // namespace larkspan::sync
