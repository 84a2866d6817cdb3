#pragma once

class QWidget;

namespace larkspan::filters {

// Keeps a top-level window on its screen's free area: smaller where the screen is (a small
// screen, a large scale factor), but not below what its layout needs where the screen allows,
// and moved back onto the screen where it would reach past an edge.
void fit_to_screen(QWidget* window);

}  // namespace larkspan::filters
