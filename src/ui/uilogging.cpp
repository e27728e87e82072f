/*
 * Defines the lcUi logging category, filtered by the name halcyon.ui.
 */
#include "ui/uilogging.h"

Q_LOGGING_CATEGORY(lcUi, "halcyon.ui")
