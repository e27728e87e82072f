/*
 * Defines the halcyon.web logging category, used when a note is refused.
 */
#include "web/weblogging.h"

Q_LOGGING_CATEGORY(lcWeb, "halcyon.web")
