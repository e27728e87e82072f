/*
 * Defines the logging category that the transfer code writes to.
 */
#include "transfer/transferlogging.h"

Q_LOGGING_CATEGORY(lcTransfer, "halcyon.transfer")
