/*
 * Lets a worker thread sleep interruptibly and put questions to the user without blocking. A
 * question is queued to the UI context's thread, shown there, and its result queued back to the
 * answer target's thread. One mutex guards the flags and both targets, and abandoning, which is
 * not undone here, stops waits, questions and answers alike.
 */
#include "sync/sync_control.h"

#include "platform/ui/dialogs.h"

#include <QMessageBox>
#include <QMetaObject>

#include <functional>

namespace larkspan::sync {

bool SyncControl::wait(std::chrono::milliseconds duration) {
    // A wake that came before this call still counts: the predicate sees woken_ and the wait ends
    // at once, returning true unless abandoned.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, duration, [this] { return abandoned_ || woken_; });
    // Used up here, so that one wake does not cut short the next wait too.
    woken_ = false;
    return !abandoned_;
}

void SyncControl::wake() {
    {
        // Set under the mutex, so that a waiter between its check and its sleep cannot miss the
        // notification.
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

void SyncControl::deliver(const std::function<void(int)>& answered, int choice) {
    // The target cannot go while mutex_ is held (it clears itself under it first); an answer
    // posted to it and not yet run goes with it.
    if (answer_target_ && !abandoned_)
        QMetaObject::invokeMethod(
            answer_target_, [answered, choice] { answered(choice); }, Qt::QueuedConnection);
}

void SyncControl::post(std::function<int(QWidget*)> ask, std::function<void(int)> answered,
                       int none) {
    // Held to the end, since deliver() needs it; the queued lambda locks for itself when it runs.
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_)
        return;
    if (!ui_context_) {
        deliver(answered, none);
        return;
    }
    QPointer<QWidget> parent = parent_;
    const bool posted = QMetaObject::invokeMethod(
        ui_context_.data(),
        [self = shared_from_this(), ask, answered, parent] {
            {
                // Released before ask(): a dialog may stay open long, and wait() and abandon()
                // need the mutex meanwhile.
                std::lock_guard<std::mutex> guard(self->mutex_);
                if (self->abandoned_)
                    return;
            }
            const int choice = ask(parent.data());
            // Taken again for deliver(), which drops the choice if the work was abandoned while
            // the dialog was open.
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->deliver(answered, choice);
        },
        Qt::QueuedConnection);
    if (!posted)
        deliver(answered, none);
}

void SyncControl::ask_later(const QString& title, const QString& text,
                            std::function<void(bool)> answered) {
    // With no UI context the answer is 0, so it counts as No.
    post(
        [title, text](QWidget* parent) {
            // Only Yes is an answer to go on: No, and a box closed without an answer, are not.
            return larkspan::ui::dialogs().question(
                       parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
                       ? 1
                       : 0;
        },
        [answered](int yes) { answered(yes == 1); }, 0);
}

void SyncControl::choose_later(const QString& title, const QString& text, const QString& details,
                               const QStringList& buttons, int default_index,
                               std::function<void(int)> answered) {
    const QString shown = details.isEmpty() ? text : text + QStringLiteral("\n\n") + details;
    post(
        [title, shown, buttons, default_index](QWidget* parent) {
            return larkspan::ui::dialogs().choose(parent, title, shown, buttons, default_index);
        },
        std::move(answered), -1);
}

}  // namespace larkspan::sync
