#pragma once

#include <QProxyStyle>

namespace larkspan::ui {

// The desktop's own style, with a plain ring in the palette's highlight colour around the
// control that has the keyboard focus: buttons, check boxes, fields, pickers and the current
// item of a list. It shows in light and dark palettes alike.
class FocusRingStyle : public QProxyStyle {
    Q_OBJECT

  public:
    // Over the application's default style.
    FocusRingStyle();
    explicit FocusRingStyle(QStyle* base);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;

  private:
    void draw_ring(const QStyleOption* option, QPainter* painter, int inset) const;
};

}  // namespace larkspan::ui
