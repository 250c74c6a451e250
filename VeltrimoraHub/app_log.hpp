#pragma once

// The few lines the application writes on standard error, for whoever started it from a
// terminal or reads the session's journal: a quit under way (the hub side can take seconds to
// stop), a window shown at another launch's request, and a tray that is missing or came later.
// Prefixed "veltrimora-hub: "; silenced with QT_LOGGING_RULES="veltrimora-hub.info=false".

#include <QLoggingCategory>

namespace veltrimora {

Q_DECLARE_LOGGING_CATEGORY(appLog)

}  // namespace veltrimora
