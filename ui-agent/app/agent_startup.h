#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

// The steps of the desktop application's start-up that set up process-wide
// services, apart so that they can be checked on their own.

// Registers the named folders: "application_path", "resource_path" (the
// bundle's "../Resources" beside the executable), "user_data_path" (a cache
// folder of the user's own), "log_path" and "appdata_path" (in the product
// folder); creates the user data and log folders.
void initializePaths();

// Where the user's rendered images and other throw-away data go: the user's
// cache folder, never the daemon's working folder.
QString userDataFolder();

// The interface languages of the locales that do not go by the default.
void addLanguageRows();

// Loads ":/<language>.qm" into the translator and installs it when it holds
// anything; false, with nothing installed, otherwise.
bool installTranslation(QCoreApplication &app, QTranslator &translator, const QString &language);
