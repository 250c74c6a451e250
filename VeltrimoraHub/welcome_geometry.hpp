#pragma once

// Where the welcome window goes and how big it is. The window follows its content's height as the
// content reports it, but the content never resizes the window by itself: these rules decide.
// Qt's coordinates: y grows downward, a frame includes the window manager's decorations.

#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

namespace veltrimora::WelcomeGeometry {

// The content area used when the content cannot be measured.
inline constexpr QSize fallbackContentSize{668, 360};

// The content area of a new window: the content's measured size, or the fallback when either
// side is not more than one pixel.
QSize initialContentSize(QSize measured);

// The frame for a reported content size: the top-left corner stays, the height is at most the
// screen's available height and the frame is moved up, never above the available area, when it
// would reach below it. Nothing when the report is not more than one pixel on a side, or when the
// frame's size would not change (so a layout that reports its own size cannot loop).
// `decorations` lie between the frame and the content; `available` is absent without a screen.
std::optional<QRect> resizedFrame(const QRect& currentFrame, const QMargins& decorations,
                                  QSize reported, const std::optional<QRect>& available);

}  // namespace veltrimora::WelcomeGeometry
