/*
 * Defines the logging category that password lockout warnings are written to.
 */
#include "security/securitylogging.h"

Q_LOGGING_CATEGORY(lcSecurity, "halcyon.security")
