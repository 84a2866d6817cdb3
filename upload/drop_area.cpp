#include "upload/drop_area.h"

#include "upload/larkspan_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

LarkspanDropArea::LarkspanDropArea(LarkspanLarkspanWindow* parent)
    : QWidget(parent), window_(parent) {
    setAcceptDrops(true);
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName(QStringLiteral("drag_drop_area"));
    setStyleSheet(
        QStringLiteral("#drag_drop_area { border: 2px dashed #aaa; background-color: lightgray; "
                       "padding: 20px; margin: 10px; border-radius: 10px; }"));

    auto* layout = new QVBoxLayout(this);
    // Inside the area's margin and border, so the labels stay within the dashed frame.
    layout->setContentsMargins(22, 18, 22, 18);
    auto* title = new QLabel(QStringLiteral("Drag and Drop Area"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addStretch();
    auto* hint = new QLabel(QStringLiteral("DRAG HERE"), this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: #555;"));
    layout->addWidget(hint);
    layout->addStretch();
}

void LarkspanDropArea::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls() && !window_->uploading())
        event->acceptProposedAction();
    else
        event->ignore();
}

void LarkspanDropArea::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls() || window_->uploading()) {
        event->ignore();
        return;
    }
    // A URL that does not name a local file gives an empty path, which fails as a file.
    QStringList folders;
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls()) {
        const QString path = url.toLocalFile();
        if (!path.isEmpty() && QFileInfo(path).isDir())
            folders.append(path);
        else
            files.append(path);
    }
    event->acceptProposedAction();
    if (!folders.isEmpty())
        window_->upload_folders(folders);
    if (!files.isEmpty())
        window_->upload_files(files);
}
