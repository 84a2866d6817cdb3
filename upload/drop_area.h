#pragma once

#include <QWidget>

class LarkspanLarkspanWindow;
class QDragEnterEvent;
class QDropEvent;

// The upload window's drop area: files and folders dropped from the desktop's file manager
// are uploaded through the window, folders like a chosen folder and files like chosen files.
class LarkspanDropArea : public QWidget {
    Q_OBJECT

  public:
    explicit LarkspanDropArea(LarkspanLarkspanWindow* parent);

  protected:
    // Accepts a drag that carries URLs, unless the window is still uploading.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    LarkspanLarkspanWindow* window_;
};
