/*
 * Defines the logging category under which the share code writes its messages.
 */
#include "sharing/sharinglogging.h"

Q_LOGGING_CATEGORY(lcSharing, "halcyon.sharing")
