#include "upload/drop_area.h"

#include "upload/larkspan_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

#include <sys/stat.h>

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
    // Dark on the light grey area whatever the palette (a dark one has light text).
    title->setStyleSheet(QStringLiteral("color: #222;"));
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
    // Each URL's path as its exact bytes: a name that is not valid UTF-8 keeps them. A URL that
    // does not name a local file gives an empty path, which fails as a file.
    QList<LocalPath> folders;
    QList<LocalPath> files;
    for (const QUrl& url : event->mimeData()->urls()) {
        const QByteArray path = local_path_of_url(url.toEncoded());
        struct stat st {};
        if (!path.isEmpty() && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.append(LocalPath{path, QString()});
        else
            files.append(LocalPath{path, QString()});
    }
    event->acceptProposedAction();
    if (!folders.isEmpty())
        window_->upload_local_paths(UploadJob::Kind::Folders, folders);
    if (!files.isEmpty())
        window_->upload_local_paths(UploadJob::Kind::Files, files);
}
