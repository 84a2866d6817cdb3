#pragma once

// Holds back a mass deletion until the user has said what to do with it.
//
// Every deletion of a remote file the worker would make is offered here first. Deletions are
// gathered into a spell: the spell lasts while deletions keep coming (each within `spell_ms` of
// the one before, and for at most `kMaxSpellFactor` times that in all). When it ends, a spell
// that deletes no more files than the threshold is carried out; a larger one is held and the
// user is asked about it as one batch. Answered "Delete", its files are deleted; answered
// "Keep" (or a box closed without an answer), they stay on the server and are not offered for
// deletion again until the monitor sends them anew.
//
// Pure bookkeeping: no server, no clock of its own (times are passed in), no storage.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

namespace larkspan::sync {

struct DeletionLimits {
    // A spell deleting more files than this is held.
    int max_files = 100;
    // ... or more than this share (in %) of the files the monitor has sent.
    int max_percent = 50;
};

class DeletionGuard {
  public:
    // A spell of this many files or fewer is never held for its share alone.
    static constexpr int kSmallSpell = 10;
    // A spell ends at the latest this many spell windows after its first deletion.
    static constexpr int kMaxSpellFactor = 10;

    // The most files one spell may delete without asking, for a monitor that has sent `sent`
    // files: the smaller of the file limit and the share of the files sent, the share being
    // never less than kSmallSpell.
    static int threshold(const DeletionLimits& limits, int sent);

    DeletionGuard(DeletionLimits limits, qint64 spell_ms);

    enum class Verdict {
        Now,     // carry it out now (its spell was small, or the user said Delete)
        Gather,  // wait: it belongs to the spell under way
        Held,    // wait: it is part of a batch the user is asked about
        Kept,    // do not delete: the user kept the file on the server
    };
    // A deletion of the file `relative` (local path `local`) is due at `now_ms`.
    Verdict offer(const QString& relative, const QString& local, qint64 now_ms);

    struct Batch {
        QStringList local_paths;  // sorted
        QStringList relatives;    // in the same order
        bool held = false;        // false: carry them out now
    };
    // The spell under way when it has ended by `now_ms`: its deletions for which `still_gone`
    // is true (the others are dropped; a file there again is sent, not deleted), carried out
    // or held by the threshold for `sent` files. With `folder_empty` (the watched folder holds
    // no file any more: a disk or share not mounted looks just so) it is held whatever its size.
    // A held batch joins the questions.
    std::optional<Batch> end_spell(qint64 now_ms, int sent,
                                   const std::function<bool(const QString&)>& still_gone,
                                   bool folder_empty = false);
    bool gathering() const { return !spell_.isEmpty(); }

    // The held batch to ask about next, when none is being asked about now; it is then being
    // asked about until answer().
    std::optional<Batch> next_question();
    bool asking() const { return asking_; }
    // How many deletions are held (asked about or waiting their turn).
    int held_count() const;
    // The answer to the batch being asked about: `remove` true for "Delete on the Server",
    // false for "Keep on the Server" and for a box closed without an answer. Returns it.
    Batch answer(bool remove);

    // A deletion was made (the server no longer has the file).
    void done(const QString& relative);
    // The monitor sent the file again: a later deletion of it is a new one.
    void sent_again(const QString& relative);
    // Files kept on the server earlier (read from the records at start).
    void restore_kept(const QStringList& relatives);
    bool kept(const QString& relative) const { return kept_.contains(relative); }
    QStringList kept_files() const;

  private:
    DeletionLimits limits_;
    qint64 spell_ms_;
    // The spell under way: relative path to local path.
    QHash<QString, QString> spell_;
    qint64 spell_first_ms_ = 0;
    qint64 spell_last_ms_ = 0;
    std::deque<Batch> held_;
    bool asking_ = false;
    QSet<QString> held_files_;
    QSet<QString> approved_;
    QSet<QString> kept_;
};

// "Delete 1,234 files on the server?" with what the box says below it.
QString mass_deletion_question(int files);
QString mass_deletion_details(const QString& remote_folder, const QString& local_folder);
// A count as the program shows it: with thousands separators.
QString count_text(int n);

}  // namespace larkspan::sync
