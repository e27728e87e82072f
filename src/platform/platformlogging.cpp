/*
 * Defines the logging category that Qt's filter rules address as halcyon.platform.
 */
#include "platform/platformlogging.h"

Q_LOGGING_CATEGORY(lcPlatform, "halcyon.platform")
