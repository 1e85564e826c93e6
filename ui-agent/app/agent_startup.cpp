/*
 * Start-up helpers for the agent. initializePaths fills the shared path registry from the
 * executable's folder, the user's cache folder and the product folder under the host root, and
 * creates the user data and log folders. componentStrings gathers catalogue captions and month and
 * weekday names for shared widgets, addLanguageRows registers language-code pairs with VaneLocale,
 * and installTranslation loads and installs a compiled translation from the application's
 * resources.
 */
#include "ui-agent/app/agent_startup.h"

#include "macsim/host_root.h"
#include "macsim/syslog.h"
#include "ui-agent/common/str_table.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_locale.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTranslator>

#include <filesystem>
#include <string>
#include <syslog.h>
#include <system_error>

namespace {

// productFolder passes this path through macsim::hostPath instead of using it as it stands.
constexpr char kProductFolder[] = "/Library/Norvane/Halcyra";
// Catalogue rows of the sheets' own captions.
constexpr int kRowOk = 17;
constexpr int kRowCancel = 12;

QString productFolder() {
    return QString::fromStdString(macsim::hostPath(kProductFolder));
}

} // namespace

// Qt's generic cache location, or .cache in the home folder when Qt gives none, plus the product
// subfolder.
QString userDataFolder() {
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        cache = QDir::homePath() + QStringLiteral("/.cache");
    }
    return cache + QStringLiteral("/Halcyra");
}

void initializePaths() {
    UIPathManager &paths = UIPathManager::getInstance();
    const QString application = QCoreApplication::applicationDirPath();
    paths.setPath(QStringLiteral("application_path"), QDir::cleanPath(application));
    // cleanPath folds the "..", so an application folder ending in Contents/MacOS gives
    // Contents/Resources beside it.
    paths.setPath(QStringLiteral("resource_path"),
                  QDir::cleanPath(application + QStringLiteral("/../Resources")));
    paths.setPath(QStringLiteral("user_data_path"), QDir::cleanPath(userDataFolder()));
    paths.setPath(QStringLiteral("log_path"),
                  QDir::cleanPath(productFolder() + QStringLiteral("/log")));
    paths.setPath(QStringLiteral("appdata_path"), QDir::cleanPath(productFolder()));

    // A user data folder that cannot be made is not reported: its writers
    // fail on their own.
    QDir().mkpath(paths.getPath(QStringLiteral("user_data_path")));
    // Without its log folder the application has no log at all (a standard
    // user may not write the product folder): the system log says why, once,
    // and the application carries on without it.
    const std::string logFolder = paths.getPath(QStringLiteral("log_path")).toStdString();
    // The error_code overload reports failure instead of throwing, and a folder that already
    // exists is no error.
    std::error_code error;
    std::filesystem::create_directories(logFolder, error);
    if (error) {
        macsim::syslogWrite(LOG_ERR, "halcyra-agent: cannot create the log folder " + logFolder +
                                         " (" + error.message() +
                                         "); the application runs without its log");
    }
}

QMap<QString, QString> componentStrings() {
    QMap<QString, QString> strings;
    strings.insert(QStringLiteral("ok"), StrTable::LoadStr(kRowOk));
    strings.insert(QStringLiteral("cancel"), StrTable::LoadStr(kRowCancel));
    // The calendar's month and weekday names are the catalogue's.
    static const char *const kMonthKeys[] = {"month_jan", "month_feb", "month_mar", "month_apr",
                                             "month_may", "month_jun", "month_jul", "month_aug",
                                             "month_sep", "month_oct", "month_nov", "month_dec"};
    // The catalogue names months "month1" to "month12"; each is stored under its three-letter key,
    // and a month without a row (negative id) is left out.
    for (int month = 1; month <= 12; ++month) {
        const int row = StrTable::LookupStrID(QStringLiteral("month%1").arg(month));
        if (row >= 0) {
            strings.insert(QString::fromLatin1(kMonthKeys[month - 1]), StrTable::LoadStr(row));
        }
    }
    // Weekday names use the same key in the catalogue and in the map; days without a row are left
    // out.
    for (const char *day :
         {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}) {
        const int row = StrTable::LookupStrID(QString::fromLatin1(day));
        if (row >= 0) {
            strings.insert(QString::fromLatin1(day), StrTable::LoadStr(row));
        }
    }
    return strings;
}

void addLanguageRows() {
    VaneLocale &locale = VaneLocale::getInstance();
    // Pairs each two-letter language code with the three-letter code VaneLocale keeps for it.
    locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
    locale.setLanguageMap(QStringLiteral("fr"), QStringLiteral("fre"));
    locale.setLanguageMap(QStringLiteral("es"), QStringLiteral("spn"));
    locale.setLanguageMap(QStringLiteral("th"), QStringLiteral("tha"));
}

bool installTranslation(QCoreApplication &app, QTranslator &translator, const QString &language) {
    // Loads ":/<language>.qm" from the resources; a missing or empty file leaves the translator
    // empty, so nothing is installed and false lets the caller fall back.
    translator.load(QStringLiteral(":/") + language + QStringLiteral(".qm"), QString(), QString(),
                    QString());
    if (translator.isEmpty()) {
        return false;
    }
    // installTranslator keeps only a pointer, so the caller's translator must outlive its use.
    app.installTranslator(&translator);
    return true;
}
