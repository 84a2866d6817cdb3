#include "sync/sync_control.h"

#include "platform/ui/dialogs.h"

#include <QMessageBox>
#include <QMetaObject>

#include <functional>

namespace larkspan::sync {

bool SyncControl::wait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, duration, [this] { return abandoned_ || woken_; });
    woken_ = false;
    return !abandoned_;
}

void SyncControl::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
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

void SyncControl::set_answer_target(QObject* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_target_ = target;
}

void SyncControl::deliver(const std::function<void(bool)>& answered, bool yes) {
    // The target cannot go while mutex_ is held (it clears itself under it first); an answer
    // posted to it and not yet run goes with it.
    if (answer_target_ && !abandoned_)
        QMetaObject::invokeMethod(
            answer_target_, [answered, yes] { answered(yes); }, Qt::QueuedConnection);
}

void SyncControl::ask_later(const QString& title, const QString& text,
                            std::function<void(bool)> answered) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_)
        return;
    if (!ui_context_) {
        deliver(answered, false);
        return;
    }
    QPointer<QWidget> parent = parent_;
    const bool posted = QMetaObject::invokeMethod(
        ui_context_.data(),
        [self = shared_from_this(), answered, parent, title, text] {
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                if (self->abandoned_)
                    return;
            }
            // Only Yes is an answer to go on: No, and a box closed without an answer, are not.
            const bool yes = larkspan::ui::dialogs().question(parent.data(), title, text,
                                                              QMessageBox::Yes | QMessageBox::No) ==
                             QMessageBox::Yes;
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->deliver(answered, yes);
        },
        Qt::QueuedConnection);
    if (!posted)
        deliver(answered, false);
}

}  // namespace larkspan::sync
