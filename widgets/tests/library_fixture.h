/*
 * Shared fixture for widget tests. SetUp fixes DPI and pixel ratio at 1, writes a catalogue of
 * dark-gray 64x64 artwork and initializes the image manager with LoadAll. It then writes one style
 * file and initializes the style manager with it, and styledAs lets a test check which section a
 * widget received.
 */
#pragma once

// A library set up as a host would: DPI factor 1, artwork for the images the
// widgets ask for, and style sections that each name themselves in a selector,
// so a widget's style sheet shows which section it was given.

#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/tests/ui_fixture.h"

#include <gtest/gtest.h>

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the image manager initializes, since LoadAll scales each image while loading.
        DPIinfo::getInstance().overrideForTest(1.0, 1.0);
        folders.registerPaths();
        const QStringList images = {QStringLiteral("folder"),
                                    QStringLiteral("bt_next"),
                                    QStringLiteral("bt_pagebar_backend"),
                                    QStringLiteral("bt_pagebar_back"),
                                    QStringLiteral("bt_pagebar_nextend"),
                                    QStringLiteral("bt_pagebar_next"),
                                    QStringLiteral("bt_pagebar_refresh"),
                                    QStringLiteral("bt_search_dropdown")};
        folders.writeCatalogue(images);
        for (const QString &image : images) {
            folders.writeImage(image, QSize(64, 64), Qt::darkGray);
        }
        ImageManager::getInstance().initialize(ImageManager::LoadAll);
        QByteArray styles;
        // Each section becomes a header line plus one rule whose selector carries its own name,
        // e.g. == component.menu == followed by QWidget[vaneSection="component.menu"] { margin:
        // 0px; }.
        for (const char *name : sections()) {
            styles += QByteArray("== ") + name + " ==\nQWidget[vaneSection=\"" + name +
                      "\"] { margin: 0px; }\n";
        }
        // The error look the line edit switches by property.
        styles += "== component.lineedit ==\nQLineEdit[vaneSection=\"component.lineedit\"] {}\n"
                  "QLineEdit { color: #000000; }\n"
                  "QLineEdit[error=\"true\"] { color: #ff0000; }\n";
        // initialize takes a list of style files; here there is just the one holding every
        // section.
        StyleManager::getInstance().initialize({folders.writeStyleFile("styles", styles)});
    }

    // component.lineedit is left out here because SetUp appends it by hand along with its extra
    // error rules.
    static std::vector<const char *> sections() {
        return {"component.apply_button",
                "component.cancel_button",
                "component.select_paging_button",
                "component.nonselect_paging_button",
                "component.icon_button",
                "component.lineedit_label",
                "component.menu",
                "component.scrollbar",
                "component.button_path",
                "component.button_path_change_folder_btn",
                "component.button_path_arrow",
                "component.button_path_name_button",
                "component.tree_item",
                "component.table",
                "component.table_header",
                "component.date_selector",
                "component.paging_bar_border",
                "component.paging_bar_label",
                "component.paging_bar_rightmost_label",
                "component.filter_search_button",
                "component.filter_bar_padding",
                "component.info_message_box"};
    }

    // True when the widget's style sheet holds the named section.
    static bool styledAs(const QWidget &widget, const char *section) {
        // A plain substring test: it passes whenever the selector text appears anywhere in the
        // sheet, so a sheet combining several sections matches each of them.
        return widget.styleSheet().contains(
            QStringLiteral("[vaneSection=\"%1\"]").arg(QLatin1String(section)));
    }

    UiFolders folders;
};
