/*
 * Paints in two passes: the wrapped style draws the element first, then a focused control gets a
 * rounded outline on top, so the base drawing cannot cover it. Both overrides decide from the
 * option's state and element kind and leave the stroke to draw_ring, which takes its rectangle and
 * colour from the same option.
 */
#include "platform/ui/focus_style.h"

#include <QPainter>
#include <QPen>
#include <QStyleOption>

namespace larkspan::ui {

namespace {
constexpr qreal kRingWidth = 2.0;
}  // namespace

FocusRingStyle::FocusRingStyle() : QProxyStyle() {}

FocusRingStyle::FocusRingStyle(QStyle* base) : QProxyStyle(base) {}

// The painter belongs to the caller, so its pen, brush and antialiasing are put back by the save
// and restore pair.
void FocusRingStyle::draw_ring(const QStyleOption* option, QPainter* painter, int inset) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPen pen(option->palette.color(QPalette::Active, QPalette::Highlight), kRingWidth);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so the path moves in by half the pen width. With inset 0
    // that is 1, and the 2-wide ring fills the outermost 2 units inside the rectangle instead of
    // spilling over it.
    const qreal half = kRingWidth / 2.0 + inset;
    painter->drawRoundedRect(QRectF(option->rect).adjusted(half, half, -half, -half), 3.0, 3.0);
    painter->restore();
}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (!option || !(option->state & State_HasFocus))
        return;
    switch (element) {
        case PE_PanelButtonCommand:
        case PE_FrameLineEdit:
            draw_ring(option, painter, 0);
            break;
        case PE_FrameFocusRect:
            // Check boxes, radio buttons and the current item of a list or tree.
            draw_ring(option, painter, 0);
            break;
        default:
            break;
    }
}

void FocusRingStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                        QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (!option || !(option->state & State_HasFocus))
        return;
    if (control == CC_ComboBox || control == CC_SpinBox)
        draw_ring(option, painter, 0);
}

}  // namespace larkspan::ui
