/*
 * Computes the guide window's first content size and its later frames from plain values, without
 * touching a window, so the caller has to apply the result.
 */
#include "VeltrimoraHub/welcome_geometry.hpp"

#include <algorithm>

namespace veltrimora::WelcomeGeometry {

QSize initialContentSize(QSize measured) {
    if (measured.width() > 1 && measured.height() > 1) return measured;
    return fallbackContentSize;
}

std::optional<QRect> resizedFrame(const QRect& currentFrame, const QMargins& decorations,
                                  QSize reported, const std::optional<QRect>& available) {
    if (reported.width() <= 1 || reported.height() <= 1) return std::nullopt;
    const int width = reported.width() + decorations.left() + decorations.right();
    int height = reported.height() + decorations.top() + decorations.bottom();
    int top = currentFrame.y();
    if (available) {
        // With an area from y 40 that is 800 high, a frame at y 500 that wants 600 would end at
        // 1100, so its top moves up to 40 + 800 - 600 = 240.
        height = std::min(height, available->height());
        // Not below the available area first, then not above it; with the height clamped to the
        // area both hold.
        top =
            std::min(available->y() + available->height() - height, std::max(available->y(), top));
    }
    if (width == currentFrame.width() && height == currentFrame.height()) return std::nullopt;
    return QRect(currentFrame.x(), top, width, height);
}

}  // namespace veltrimora::WelcomeGeometry
