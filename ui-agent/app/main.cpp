// halcyra-agent: the menu-bar application. Sets up the services the windows
// read, makes sure it runs once per user session and hands over to the
// client manager.

#include "ui-agent/app/agent_startup.h"
#include "ui-agent/app/qt_single_application.h"
#include "ui-agent/client-manager/client_manager.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/str_table.h"
#include "widgets/component_strings.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_locale.h"

#include <QDir>
#include <QFont>
#include <QLoggingCategory>
#include <QMap>
#include <QTranslator>

namespace {

constexpr int kSendTimeoutMs = 5000;

QString path(const char *key) {
    return UIPathManager::getInstance().getPath(QString::fromLatin1(key));
}

} // namespace

int main(int argc, char **argv) {
    QApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
    QtSingleApplication app(argc, argv, true);
    // A second start only hands over: it needs none of the artwork, styles
    // and texts loaded below, and ends before the first has to wait for it.
    if (app.isRunning()) {
        app.sendMessage(QStringLiteral("open"), kSendTimeoutMs);
        return 0;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));

    initializePaths();
    app.setStyleSheet(QStringLiteral("QLabel { color: #505A64; }"));
    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("verdana"));
    font.setPointSizeF(12.0);
    QApplication::setFont(font);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    AppLogger::InitializeForApplication(path("log_path").toUtf8().toStdString(),
                                        path("resource_path").toUtf8().toStdString());
    ImageManager::getInstance().initialize(ImageManager::LoadAll);
    StyleManager::getInstance().initialize(
        {path("resource_path") + QStringLiteral("/agent.stylesheet"),
         path("resource_path") + QStringLiteral("/component.business.stylesheet")});

    addLanguageRows();
    QTranslator translator;
    installTranslation(app, translator, VaneLocale::getInstance().getDefaultLanguage());
    StrTable::InitStrTable();

    QObject::connect(&app, &QtSingleApplication::messageReceived, GlobalConnecter::getInstance(),
                     &GlobalConnecter::sigMessageReceived);

    ComponentStrings::getInstance().installStrings(componentStrings());

    auto *manager = new ClientManager;
    app.installEventFilter(manager);
    manager->startApplication();
    const int result = QApplication::exec();
    delete manager;
    return result;
}
