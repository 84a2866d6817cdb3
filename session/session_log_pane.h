#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

#include <memory>

class QIODevice;
class QTemporaryFile;

// The log pane of a session tab: read-only plain text, one paragraph a line.
//
// Lines are appended in the order they are given, but reach the document all together: in the
// next turn of the event loop, or during a burst at most once every 16 ms (a frame) and at most
// 500 lines per turn, so that a burst costs one layout per frame, not one per line, and no
// turn is held for long. A pane that is not visible (a tab in the background, a window in the
// tray) adds nothing to its document: its lines wait until it is shown, and not many more of them
// than it shows (older ones move to the file beside it, see below). Whatever reads the pane's text
// calls plain_text() (or flush() first), which adds what is still waiting.
//
// The pane shows the last `max_lines` lines (10,000 by default), so a long mirror run keeps its
// memory. Older lines move to a file of the session's own in the temporary folder (readable by
// the user alone, removed with the pane), and Save Log still writes the whole log.
class LarkspanSessionLogPane : public QPlainTextEdit {
    Q_OBJECT

  public:
    static constexpr int kDefaultMaxLines = 10000;

    explicit LarkspanSessionLogPane(QWidget* parent = nullptr);
    ~LarkspanSessionLogPane() override;

    // Queues `text` as one paragraph; line feeds in it start further paragraphs.
    void append_paragraph(const QString& text);
    // Adds every waiting paragraph to the document now.
    void flush();
    // The text the pane shows, with what is still waiting; paragraphs separated by "\n".
    QString plain_text();

    // Writes the whole log, the lines that left the pane first, paragraphs separated by
    // "\r\n", no line end after the last one, UTF-8. Returns false when `out` could not be
    // written (its errorString() says why).
    bool write_whole_log(QIODevice& out);

    void set_max_lines(int lines);
    int max_lines() const { return max_lines_; }
    // Lines that left the pane for the file beside it since the pane was made.
    qint64 lines_moved_out() const { return moved_out_; }
    // Lines that left the pane when that file could not be written: Save Log says how many.
    qint64 lines_lost() const { return lost_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void schedule_flush();
    // While the pane is not visible: keeps the last max_lines waiting lines, moving the
    // document's lines and the older waiting ones to the file beside the pane.
    void keep_last_waiting();
    void run_scheduled_flush();
    // Adds up to `limit` waiting lines to the document, in one edit.
    void add_waiting(int limit);
    // Keeps `lines`, the oldest of the log, in the file beside the pane.
    void move_out(const QStringList& lines);
    int lines_in_document() const;

    static constexpr qint64 kFrameMs = 16;

    static constexpr int kMaxLinesPerEdit = 500;

    QStringList waiting_;
    bool flush_scheduled_ = false;
    QElapsedTimer since_edit_;  // since lines were last added to the document
    int max_lines_ = kDefaultMaxLines;
    std::unique_ptr<QTemporaryFile> older_lines_;
    bool older_lines_failed_ = false;
    qint64 moved_out_ = 0;
    qint64 lost_ = 0;
};
