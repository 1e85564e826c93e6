// ui_gallery: shows widgets and windows in named states and saves what they
// look like as PNG files, to be looked at by people.
// Usage: ui_gallery --out <folder> [--resources <folder>] [--factor <dpi factor>] [state...]
//        ui_gallery --list
// Without states every registered state is shown. Exits with 1 when a state
// is unknown or a picture cannot be made.

#include "testing/gallery/gallery.h"
#include "testing/support/gui/gui_test.h"
#include "ui-agent/app/agent_startup.h"
#include "ui-agent/common/str_table.h"

#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"

#include <QApplication>
#include <QDir>
#include <QMap>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace gallery {

namespace {

QMap<QString, Factory> &states() {
    static QMap<QString, Factory> all;
    return all;
}

} // namespace

GalleryState::GalleryState(const char *name, Factory make) {
    states().insert(QString::fromUtf8(name), std::move(make));
}

} // namespace gallery

namespace {

bool shoot(const QString &name, const gallery::Factory &make, const QString &outFolder) {
    std::unique_ptr<QWidget> widget(make());
    widget->setWindowTitle(name);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget.get(), 5000)) {
        std::fprintf(stderr, "%s: the window was never shown\n", qPrintable(name));
        return false;
    }
    // Let layouts and style sheets settle before the picture is taken.
    QTest::qWait(100);
    const QPixmap picture = widget->grab();
    const QString path = outFolder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (picture.isNull() || !picture.save(path, "PNG")) {
        std::fprintf(stderr, "%s: cannot save %s\n", qPrintable(name), qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    QString outFolder;
    QString resourceFolder = QStringLiteral(VANE_RESOURCE_DIR);
    QStringList wanted;
    bool list = false;
    // The application's display factor, in place of the screen's (0: the screen's).
    double factor = 0;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--out") && i + 1 < args.size()) {
            outFolder = args[++i];
        } else if (args[i] == QLatin1String("--resources") && i + 1 < args.size()) {
            resourceFolder = args[++i];
        } else if (args[i] == QLatin1String("--factor") && i + 1 < args.size()) {
            factor = args[++i].toDouble();
        } else if (args[i] == QLatin1String("--list")) {
            list = true;
        } else {
            wanted << args[i];
        }
    }
    const auto &all = gallery::states();
    if (list) {
        for (const QString &name : all.keys()) {
            std::printf("%s\n", qPrintable(name));
        }
        return 0;
    }
    if (outFolder.isEmpty()) {
        std::fprintf(stderr,
                     "usage: ui_gallery --out <folder> [--resources <folder>] [--factor <f>] "
                     "[state...]\n");
        return 2;
    }
    if (!QDir().mkpath(outFolder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(outFolder));
        return 1;
    }
    if (!vanegui::installFixedFont()) {
        std::fprintf(stderr, "the fixed font is missing: run scripts/deps.sh\n");
        return 1;
    }

    if (factor > 0) {
        DPIinfo::getInstance().overrideForTest(factor, DPIinfo::getInstance().getDPR());
    }

    // The desktop application's start-up order: paths, images, styles, texts.
    QTemporaryDir userData;
    UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), resourceFolder);
    UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData.path());
    ImageManager::getInstance().initialize(ImageManager::LoadAll);
    StyleManager::getInstance().initialize(
        {resourceFolder + QStringLiteral("/agent.stylesheet"),
         resourceFolder + QStringLiteral("/component.business.stylesheet")});
    // The library's texts as the application installs them, from the catalogue.
    StrTable::InitStrTable();
    ComponentStrings::getInstance().installStrings(componentStrings());

    if (wanted.isEmpty()) {
        wanted = all.keys();
    }
    int failures = 0;
    for (const QString &name : wanted) {
        const auto it = all.constFind(name);
        if (it == all.constEnd()) {
            std::fprintf(stderr, "unknown state %s (see --list)\n", qPrintable(name));
            ++failures;
            continue;
        }
        if (!shoot(name, *it, outFolder)) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
