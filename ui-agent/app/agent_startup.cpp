#include "ui-agent/app/agent_startup.h"

#include "macsim/host_root.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_locale.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTranslator>

namespace {

constexpr char kProductFolder[] = "/Library/Norvane/Halcyra";

QString productFolder() {
    return QString::fromStdString(macsim::hostPath(kProductFolder));
}

} // namespace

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
    paths.setPath(QStringLiteral("resource_path"),
                  QDir::cleanPath(application + QStringLiteral("/../Resources")));
    paths.setPath(QStringLiteral("user_data_path"), QDir::cleanPath(userDataFolder()));
    paths.setPath(QStringLiteral("log_path"),
                  QDir::cleanPath(productFolder() + QStringLiteral("/log")));
    paths.setPath(QStringLiteral("appdata_path"), QDir::cleanPath(productFolder()));

    // A folder that cannot be made is not reported: its writers fail on their own.
    QDir().mkpath(paths.getPath(QStringLiteral("user_data_path")));
    QDir().mkpath(paths.getPath(QStringLiteral("log_path")));
}

void addLanguageRows() {
    VaneLocale &locale = VaneLocale::getInstance();
    locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
    locale.setLanguageMap(QStringLiteral("fr"), QStringLiteral("fre"));
    locale.setLanguageMap(QStringLiteral("es"), QStringLiteral("spn"));
    locale.setLanguageMap(QStringLiteral("th"), QStringLiteral("tha"));
}

bool installTranslation(QCoreApplication &app, QTranslator &translator, const QString &language) {
    translator.load(QStringLiteral(":/") + language + QStringLiteral(".qm"), QString(), QString(),
                    QString());
    if (translator.isEmpty()) {
        return false;
    }
    app.installTranslator(&translator);
    return true;
}
