#pragma once

#include <QLoggingCategory>

// Every diagnostic of the library goes to this category as a warning, so a
// host silences all of them with the filter rule "debug.message=false".
Q_DECLARE_LOGGING_CATEGORY(debug_message)
