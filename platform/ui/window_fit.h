#pragma once

#include <QSize>

class QScreen;
class QWidget;

namespace larkspan::ui {

// Makes a top-level window no larger than the free area of its screen (the screen less its
// panels), with room for the window's frame, and moves it inside that area. Call it after the
// window has its size and place, before it is shown.
void fit_to_screen(QWidget* window);

// The largest size fit_to_screen leaves a window on the screen it is on.
QSize largest_window_size(const QWidget* window);

}  // namespace larkspan::ui
