#pragma once

// Says on standard error when one of the application's windows reaches the screen and when it
// closes, under the logging category "veltrimora-hub.windows", which is off unless asked for
// (QT_LOGGING_RULES="veltrimora-hub.windows.info=true"): for finding out what a desktop did with
// a window, which the application cannot otherwise tell, and for the tests that run it on one.

#include <QLoggingCategory>
#include <QString>

#include <functional>

class QWidget;

namespace veltrimora {

Q_DECLARE_LOGGING_CATEGORY(windowLog)

// Writes "<name> on screen: <width>x<height>[ <details>] buttons=<buttons>" once the desktop has
// exposed the window after each time it is shown, and "<name> closed" when it is hidden. `details`,
// when given, describes what the window shows then; the buttons are those the user sees on it
// (see WindowButtons::shownOn).
void logWindowShowings(QWidget& window, const QString& name, std::function<QString()> details = {});

}  // namespace veltrimora
