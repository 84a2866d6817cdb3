/*
 * Shrinks a window to its screen's available area less a fixed frame allowance, then shifts it so
 * that the allowance fits too. The size is settled first because the position limits are computed
 * from it.
 */
#include "platform/ui/window_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace larkspan::ui {

namespace {
// Room left for a window manager's frame: its title bar and borders, drawn around the window.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 40;

QScreen* screen_of(const QWidget* window) {
    // No screen is found when the window's centre lies outside them all; the parent's screen and
    // then the primary one stand in. The result can still be null, so callers check it.
    QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
    if (!screen && window->parentWidget())
        screen = window->parentWidget()->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

QSize largest_window_size(const QWidget* window) {
    const QScreen* screen = window ? screen_of(window) : QGuiApplication::primaryScreen();
    if (!screen)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QRect free = screen->availableGeometry();
    // The floor of 1 keeps the size positive on an area smaller than the frame allowance.
    return QSize(std::max(1, free.width() - kFrameWidth),
                 std::max(1, free.height() - kFrameHeight));
}

void fit_to_screen(QWidget* window) {
    if (!window)
        return;
    const QScreen* screen = screen_of(window);
    if (!screen)
        return;
    const QRect free = screen->availableGeometry();
    const QSize room = largest_window_size(window);
    const int width = std::min(window->width(), room.width());
    const int height = std::min(window->height(), room.height());
    if (width != window->width() || height != window->height())
        window->resize(width, height);
    // Inside the free area, the frame included.
    const int x = std::clamp(window->x(), free.left(),
                             std::max(free.left(), free.right() + 1 - kFrameWidth - width));
    // QRect::bottom() is top + height - 1, hence the + 1. For a free area from 0 with height 1080
    // and a window 600 high, y may reach 1080 - 40 - 600 = 440. The inner max keeps the upper
    // bound from falling below the lower one, which std::clamp requires.
    const int y = std::clamp(window->y(), free.top(),
                             std::max(free.top(), free.bottom() + 1 - kFrameHeight - height));
    if (x != window->x() || y != window->y())
        window->move(x, y);
}

}  // namespace larkspan::ui
