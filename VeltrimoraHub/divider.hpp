#pragma once

// The thin line between the sections of the panel and the guide window. The widget whose layout
// holds the line draws it: a widget of its own would be listed by a screen reader, and a line has
// nothing to say.

class QBoxLayout;
class QWidget;

namespace veltrimora::Divider {

// Adds a line across `layout` at its end, drawn on `host`, the widget that `layout` (or the
// layout it is nested in) belongs to.
void add(QBoxLayout& layout, QWidget& host);

}  // namespace veltrimora::Divider
