#pragma once

#include <QMap>
#include <QString>

class QCoreApplication;
class QTranslator;

// The steps of the desktop application's start-up that set up process-wide
// services, apart so that they can be checked on their own.

// Registers the named folders: "application_path", "resource_path" (the
// bundle's "../Resources" beside the executable), "user_data_path" (a cache
// folder of the user's own), "log_path" and "appdata_path" (in the product
// folder); creates the user data and log folders. A log folder that cannot
// be created is reported to the system log; the start-up goes on.
void initializePaths();

// The texts of the widget library's own controls, by their keys: the sheets'
// captions and the calendar's month and weekday names, from the catalogue.
QMap<QString, QString> componentStrings();

// Where the user's rendered images and other throw-away data go: the user's
// cache folder, never the daemon's working folder.
QString userDataFolder();

// The interface languages of the locales that do not go by the default.
void addLanguageRows();

// Loads ":/<language>.qm" into the translator and installs it when it holds
// anything; false, with nothing installed, otherwise.
bool installTranslation(QCoreApplication &app, QTranslator &translator, const QString &language);
