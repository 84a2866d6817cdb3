#include "sync/deletion_guard.h"

#include <QLocale>

#include <algorithm>

namespace larkspan::sync {

int DeletionGuard::threshold(const DeletionLimits& limits, int sent) {
    const qint64 share = static_cast<qint64>(std::max(sent, 0)) * limits.max_percent / 100;
    const int by_share = static_cast<int>(std::max<qint64>(share, kSmallSpell));
    return std::max(0, std::min(limits.max_files, by_share));
}

DeletionGuard::DeletionGuard(DeletionLimits limits, qint64 spell_ms)
    : limits_(limits), spell_ms_(spell_ms) {}

DeletionGuard::Verdict DeletionGuard::offer(const QString& relative, const QString& local,
                                            qint64 now_ms) {
    if (kept_.contains(relative))
        return Verdict::Kept;
    if (approved_.contains(relative))
        return Verdict::Now;
    if (held_files_.contains(relative))
        return Verdict::Held;
    if (spell_.contains(relative))
        return Verdict::Gather;  // offered again (a retry, a catch-up): the spell goes on as it was
    if (spell_.isEmpty())
        spell_first_ms_ = now_ms;
    spell_last_ms_ = now_ms;
    spell_.insert(relative, local);
    return Verdict::Gather;
}

std::optional<DeletionGuard::Batch> DeletionGuard::end_spell(
    qint64 now_ms, int sent, const std::function<bool(const QString&)>& still_gone,
    bool folder_empty) {
    if (spell_.isEmpty())
        return std::nullopt;
    if (now_ms - spell_last_ms_ < spell_ms_ &&
        now_ms - spell_first_ms_ < kMaxSpellFactor * spell_ms_)
        return std::nullopt;
    QStringList relatives = spell_.keys();
    relatives.sort();
    Batch batch;
    for (const QString& relative : relatives) {
        const QString local = spell_.value(relative);
        if (still_gone && !still_gone(local))
            continue;
        batch.relatives.append(relative);
        batch.local_paths.append(local);
    }
    spell_.clear();
    if (batch.relatives.isEmpty())
        return std::nullopt;
    batch.held = folder_empty || batch.relatives.size() > threshold(limits_, sent);
    for (const QString& relative : batch.relatives) {
        if (batch.held)
            held_files_.insert(relative);
        else
            approved_.insert(relative);
    }
    if (batch.held)
        held_.push_back(batch);
    return batch;
}

std::optional<DeletionGuard::Batch> DeletionGuard::next_question() {
    if (asking_ || held_.empty())
        return std::nullopt;
    asking_ = true;
    return held_.front();
}

int DeletionGuard::held_count() const {
    return held_files_.size();
}

DeletionGuard::Batch DeletionGuard::answer(bool remove) {
    if (!asking_ || held_.empty())
        return {};
    asking_ = false;
    Batch batch = std::move(held_.front());
    held_.pop_front();
    for (const QString& relative : batch.relatives) {
        held_files_.remove(relative);
        if (remove)
            approved_.insert(relative);
        else
            kept_.insert(relative);
    }
    return batch;
}

void DeletionGuard::done(const QString& relative) {
    approved_.remove(relative);
}

void DeletionGuard::sent_again(const QString& relative) {
    approved_.remove(relative);
    kept_.remove(relative);
}

void DeletionGuard::restore_kept(const QStringList& relatives) {
    for (const QString& relative : relatives)
        kept_.insert(relative);
}

QStringList DeletionGuard::kept_files() const {
    QStringList out(kept_.begin(), kept_.end());
    out.sort();
    return out;
}

QString count_text(int n) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

QString mass_deletion_question(int files) {
    if (files == 1)
        return QStringLiteral("Delete 1 file on the server?");
    return QStringLiteral("Delete %1 files on the server?").arg(count_text(files));
}

QString mass_deletion_details(const QString& remote_folder, const QString& local_folder) {
    return QStringLiteral(
               "They are in %1 on the server and have no local copy in %2 any more.\n\nUntil you "
               "answer they stay on the server, and the other changes go on. Files you keep on the "
               "server are not deleted and not asked about again.")
        .arg(remote_folder.isEmpty() ? QStringLiteral(".") : remote_folder, local_folder);
}

}  // namespace larkspan::sync
