#include "filters/window_fit.h"

#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace larkspan::filters {

void fit_to_screen(QWidget* window) {
    const QScreen* shown_on = window->screen();
    if (!shown_on)
        return;
    const QRect free = shown_on->availableGeometry();
    // The frame the desktop draws around the window takes room too.
    const QRect inner = window->geometry();
    const QSize frame = window->frameGeometry().size() - inner.size();
    const QSize room = free.size() - frame;
    const QSize size =
        inner.size().boundedTo(room).expandedTo(window->minimumSizeHint().boundedTo(room));
    QRect placed(inner.topLeft(), size);
    if (placed.right() + frame.width() > free.right())
        placed.moveLeft(std::max(free.left(), free.right() - frame.width() - size.width()));
    if (placed.bottom() + frame.height() > free.bottom())
        placed.moveTop(std::max(free.top(), free.bottom() - frame.height() - size.height()));
    if (placed != inner)
        window->setGeometry(placed);
}

}  // namespace larkspan::filters
