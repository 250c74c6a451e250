/*
 * Defines the logging category, with info messages on by default.
 */
#include "VeltrimoraHub/app_log.hpp"

namespace veltrimora {

Q_LOGGING_CATEGORY(appLog, "veltrimora-hub", QtInfoMsg)

}  // namespace veltrimora
