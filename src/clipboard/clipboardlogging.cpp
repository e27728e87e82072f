#include "clipboard/clipboardlogging.h"

Q_LOGGING_CATEGORY(lcClipboard, "halcyon.clipboard")
