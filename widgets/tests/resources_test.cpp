// The shipped resources hold everything the library asks for by name.

#include "testing/support/gui/gui_test.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// Points the path manager at the shipped resource directory, then loads every image and both
// stylesheets for each test, so lookups hit the real files.
class ShippedResources : public ::testing::Test {
protected:
    void SetUp() override {
        const QString resources = QStringLiteral(VANE_RESOURCE_DIR);
        UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), resources);
        // User data goes to a temporary directory that is removed together with the fixture.
        UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData.path());
        ImageManager::getInstance().initialize(ImageManager::LoadAll);
        StyleManager::getInstance().initialize(
            {resources + QStringLiteral("/agent.stylesheet"),
             resources + QStringLiteral("/component.business.stylesheet")});
    }
    QTemporaryDir userData;
};

TEST_F(ShippedResources, EveryImageTheLibraryAndTheTrayAskForIsDrawn) {
    // Warnings logged while the test runs are collected and must be none at the end. A lookup that
    // only warns and falls back still fails the test.
    vanegui::MessageCapture messages;
    // The list covers images fetched by name, including the tray icon and the eight shadow pieces
    // painted around sheets.
    for (const char *name : {"app_img",           "icon_information",
                             "icon_warning",      "icon_question",
                             "icon_tray",         "bg_tutorial_l",
                             "bg_tutorial_r",     "bg_tutorial_t",
                             "bg_tutorial_b",     "bg_tutorial_lt",
                             "bg_tutorial_rt",    "bg_tutorial_lb",
                             "bg_tutorial_rb",    "folder",
                             "bt_next",           "bt_pagebar_backend",
                             "bt_pagebar_back",   "bt_pagebar_nextend",
                             "bt_pagebar_next",   "bt_pagebar_refresh",
                             "bt_search_dropdown"}) {
        EXPECT_FALSE(getGlobalImage(name).isNull()) << name;
    }
    // Buttons have a picture of their own for every state.
    for (const char *name :
         {"bt_next", "bt_pagebar_backend", "bt_pagebar_back", "bt_pagebar_nextend",
          "bt_pagebar_next", "bt_pagebar_refresh", "bt_search_dropdown"}) {
        // An implicitly shared copy keeps its cache key. A state picture that merely reused the
        // normal one would therefore match it, so each Hover, Click and Disable image must differ.
        const qint64 normal = getGlobalImage(name).cacheKey();
        for (auto type : {ImageManager::Hover, ImageManager::Click, ImageManager::Disable}) {
            EXPECT_NE(getGlobalImage(name, type).cacheKey(), normal) << name << " " << type;
        }
    }
    EXPECT_TRUE(messages.warnings().isEmpty()) << messages.warnings().join('\n').toStdString();
}

TEST_F(ShippedResources, EveryComponentSectionIsDefinedAndItsPicturesExist) {
    // Any warning raised while sections are looked up also fails this test, checked after the
    // loop.
    vanegui::MessageCapture messages;
    const char *sections[] = {"component.apply_button",
                              "component.cancel_button",
                              "component.select_paging_button",
                              "component.nonselect_paging_button",
                              "component.default_button",
                              "component.red_button",
                              "component.icon_button",
                              "component.checkbox",
                              "component.radio_button",
                              "component.combobox",
                              "component.label",
                              "component.lineedit",
                              "component.lineedit_label",
                              "component.menu",
                              "component.button_path",
                              "component.button_path_change_folder_btn",
                              "component.button_path_arrow",
                              "component.button_path_name_button",
                              "component.tree_item",
                              "component.paging_bar_border",
                              "component.paging_bar_label",
                              "component.paging_bar_rightmost_label",
                              "component.table",
                              "component.table_header",
                              "component.date_selector",
                              "component.filter_search_button",
                              "component.filter_bar_padding",
                              "component.scrollbar",
                              "component.info_message_box",
                              "component.warning_message_box",
                              "component.confirm_message_box",
                              "component.upgrading_message_box",
                              "component.message_sheet_text",
                              "component.message_sheet_informative_text",
                              "component.message_sheet_processing",
                              "component.message_sheet_other"};
    // The pattern is built once and captures the text between url( and the first closing
    // parenthesis.
    static const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    for (const char *name : sections) {
        // Each section must resolve to non-blank text with no IMG_LOC marker left in it.
        const QString text = getStyleSheet(name, true);
        EXPECT_FALSE(text.trimmed().isEmpty()) << name;
        EXPECT_FALSE(text.contains(QLatin1String("IMG_LOC"))) << name;
        for (auto m = url.globalMatch(text); m.hasNext();) {
            const QString file = m.next().captured(1);
            // Each url() target must load as an image, so a section naming a missing or unreadable
            // file fails with its name and path.
            EXPECT_FALSE(QImage(file).isNull()) << name << " refers to " << file.toStdString();
        }
    }
    EXPECT_TRUE(messages.warnings().isEmpty()) << messages.warnings().join('\n').toStdString();
    const QString combo = getStyleSheet("component.combobox", true);
    // The combobox section must still carry the %1 and %2 markers after lookup, for its user to
    // fill.
    EXPECT_TRUE(combo.contains(QLatin1String("%1")) && combo.contains(QLatin1String("%2")));
}

} // namespace
