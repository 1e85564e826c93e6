/*
 * Defines the logging category that the header declares for the library.
 */
#include "widgets/debug_message.h"

Q_LOGGING_CATEGORY(debug_message, "debug.message")
