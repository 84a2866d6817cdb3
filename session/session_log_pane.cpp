#include "session/session_log_pane.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <limits>

LarkspanSessionLogPane::LarkspanSessionLogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // A read-only log keeps no undo history: it would hold every line ever removed.
    document()->setUndoRedoEnabled(false);
}

LarkspanSessionLogPane::~LarkspanSessionLogPane() = default;

void LarkspanSessionLogPane::append_paragraph(const QString& text) {
    if (text.contains(QLatin1Char('\n')))
        waiting_.append(text.split(QLatin1Char('\n')));
    else
        waiting_.append(text);
    if (!isVisible()) {
        // Nobody sees the pane (a tab in the background, a window in the tray): its lines
        // wait until it is shown, and only as many as it can show.
        // The older lines leave a tenth of the pane at a time: no turn writes many of them.
        if (waiting_.size() >= max_lines_ + std::max(1, max_lines_ / 10))
            keep_last_waiting();
        return;
    }
    schedule_flush();
}

void LarkspanSessionLogPane::keep_last_waiting() {
    const int surplus = waiting_.size() - max_lines_;
    if (surplus <= 0)
        return;
    // Every line of the document is older than the waiting ones and would leave before them.
    if (!document()->isEmpty()) {
        QStringList shown;
        shown.reserve(document()->blockCount());
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            shown.append(block.text());
        move_out(shown);
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
    }
    move_out(waiting_.mid(0, surplus));
    waiting_.erase(waiting_.begin(), waiting_.begin() + surplus);
}

void LarkspanSessionLogPane::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
    if (!waiting_.isEmpty())
        schedule_flush();
}

void LarkspanSessionLogPane::schedule_flush() {
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    // A line after a quiet spell shows in the next turn. In a burst the pane takes in lines
    // at most once per frame: a screen shows no more, and each edit's layout, scroll bar and
    // painting are then paid once for all the lines of the frame.
    const qint64 since = since_edit_.isValid() ? since_edit_.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        QMetaObject::invokeMethod(this, &LarkspanSessionLogPane::run_scheduled_flush,
                                  Qt::QueuedConnection);
    else
        QTimer::singleShot(static_cast<int>(kFrameMs - since), this,
                           &LarkspanSessionLogPane::run_scheduled_flush);
}

void LarkspanSessionLogPane::run_scheduled_flush() {
    flush_scheduled_ = false;
    add_waiting(kMaxLinesPerEdit);
    if (!waiting_.isEmpty()) {
        // The rest in the next turns: no turn of the event loop is held for long.
        flush_scheduled_ = true;
        QMetaObject::invokeMethod(this, &LarkspanSessionLogPane::run_scheduled_flush,
                                  Qt::QueuedConnection);
    }
}

int LarkspanSessionLogPane::lines_in_document() const {
    return document()->isEmpty() ? 0 : document()->blockCount();
}

void LarkspanSessionLogPane::flush() {
    add_waiting(std::numeric_limits<int>::max());
}

void LarkspanSessionLogPane::add_waiting(int limit) {
    if (waiting_.isEmpty())
        return;
    since_edit_.start();
    // Lines that would leave the pane before they are shown never enter it; every line the
    // pane holds then leaves before them.
    QStringList skipped;
    if (waiting_.size() > max_lines_) {
        skipped = waiting_.mid(0, waiting_.size() - max_lines_);
        waiting_.erase(waiting_.begin(), waiting_.end() - max_lines_);
    }
    QStringList incoming;
    if (waiting_.size() <= limit) {
        incoming.swap(waiting_);
    } else {
        incoming = waiting_.mid(0, limit);
        waiting_.erase(waiting_.begin(), waiting_.begin() + limit);
    }

    QScrollBar* bar = verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum() - 4;

    QTextCursor cursor(document());
    cursor.beginEditBlock();
    const int present = lines_in_document();
    const int over = skipped.isEmpty() ? present + incoming.size() - max_lines_ : present;
    if (over > 0) {
        // The oldest lines make room: their text goes to the file beside the pane first.
        QStringList oldest;
        oldest.reserve(over);
        QTextBlock block = document()->begin();
        for (int i = 0; i < over && block.isValid(); ++i, block = block.next())
            oldest.append(block.text());
        move_out(oldest);
        // Positions, not cursor moves: moving by blocks would lay out every block passed.
        cursor.setPosition(0);
        if (over >= present) {
            cursor.setPosition(document()->characterCount() - 1, QTextCursor::KeepAnchor);
        } else {
            cursor.setPosition(document()->findBlockByNumber(over).position(),
                               QTextCursor::KeepAnchor);
        }
        cursor.removeSelectedText();
    }
    move_out(skipped);
    cursor.setPosition(document()->characterCount() - 1);
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(incoming.join(QLatin1Char('\n')));
    cursor.endEditBlock();

    if (at_bottom)
        bar->setValue(bar->maximum());
}

QString LarkspanSessionLogPane::plain_text() {
    flush();
    return toPlainText();
}

void LarkspanSessionLogPane::set_max_lines(int lines) {
    max_lines_ = std::max(1, lines);
}

void LarkspanSessionLogPane::move_out(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    if (!older_lines_ && !older_lines_failed_) {
        // A temporary folder that does not exist yields no path at all: nothing is written
        // then, least of all into the root folder.
        const QString folder = QDir::tempPath();
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
            older_lines_failed_ = true;
            lost_ += lines.size();
            return;
        }
        auto file = std::make_unique<QTemporaryFile>(
            folder + QStringLiteral("/larkspan-session-XXXXXX.log"));
        // Owner only: the lines are the user's own.
        if (file->open() && file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            older_lines_ = std::move(file);
        else
            older_lines_failed_ = true;
    }
    if (older_lines_) {
        QByteArray bytes;
        for (const QString& line : lines) {
            bytes += line.toUtf8();
            bytes += '\n';
        }
        if (older_lines_->write(bytes) == bytes.size()) {
            moved_out_ += lines.size();
            return;
        }
        // A full disk: what is in the file stays; what follows is counted.
    }
    lost_ += lines.size();
}

bool LarkspanSessionLogPane::write_whole_log(QIODevice& out) {
    flush();
    bool first = true;
    const auto put = [&](const QByteArray& line) {
        if (!first && out.write("\r\n", 2) != 2)
            return false;
        first = false;
        return out.write(line) == line.size();
    };
    if (lost_ > 0 &&
        !put(
            QStringLiteral("[%1 earlier lines of this log could not be kept]").arg(lost_).toUtf8()))
        return false;
    if (older_lines_ && moved_out_ > 0) {
        if (!older_lines_->flush() || !older_lines_->seek(0))
            return false;
        // Line by line: the file may be far larger than the pane.
        while (!older_lines_->atEnd()) {
            QByteArray line = older_lines_->readLine();
            if (line.endsWith('\n'))
                line.chop(1);
            if (!put(line))
                return false;
        }
        older_lines_->seek(older_lines_->size());
    }
    if (!document()->isEmpty()) {
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            if (!put(block.text().toUtf8()))
                return false;
        }
    }
    return true;
}
