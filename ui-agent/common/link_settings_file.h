#pragma once

#include "ui-agent/common/connection_info.h"

#include <QString>

// The file that remembers the last server address, account and proxy that
// the user typed, to prefill the link wizard. It never holds a password.

// "INFO" in the folder registered as "appdata_path", or in the product
// folder when none is registered.
QString linkSettingsFilePath();

// Writes the record (an empty file when it has no address). A file that
// cannot be opened is only logged.
void writeConnectionInfo(const vaneui::ConnectionInfo &info,
                         const QString &path = linkSettingsFilePath());
// Fills the record from the file where the file has values; the rest of the
// record stays as it was. A missing file changes nothing.
void readConnectionInfo(vaneui::ConnectionInfo &info, const QString &path = linkSettingsFilePath());
