#pragma once

// Bringing one of the application's windows to the front when the user asked for it (another
// launch, the panel's guide button).

#include <QString>

class QWidget;

namespace veltrimora::WindowActivation {

// Shows `window` un-minimised, raised and, where the desktop allows, with the focus.
// `activationToken`: the desktop's permission to take the focus, from the launch that asked for
// the window (on Wayland a window cannot take the focus without one); empty when there is none.
void bringToFront(QWidget& window, const QString& activationToken = QString());

}  // namespace veltrimora::WindowActivation
