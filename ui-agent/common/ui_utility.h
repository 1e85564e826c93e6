#pragma once

#include <QString>

// The folder of the daemon's "service-status" file: its working folder, where
// the daemon writes the file (under the host root).
QString getServiceStatusFilePath();
