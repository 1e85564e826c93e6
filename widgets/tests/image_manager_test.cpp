/*
 * Checks the image manager against real files. Each test writes a catalogue and PNG artwork into
 * temporary folders, fixes DPI and pixel ratio, and initializes the singleton. It then reads
 * pixmaps back through getGlobalImage, checking size, pixel ratio, colour, cache identity or
 * captured warnings. In LoadAll mode the catalogue, files and DPI must be in place before
 * initialize, because that mode reads them there. Tests that initialize more than once reset the
 * singleton first.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <QFileInfo>

namespace {

class ImageManagerTest : public ::testing::Test {
protected:
    void SetUp() override { folders.registerPaths(); }

    ImageManager &images() { return ImageManager::getInstance(); }

    UiFolders folders;
};

struct SizeCase {
    QSize file;
    double dpi;
    double dpr;
    QSize devicePixels;
};

TEST_F(ImageManagerTest, ScalesArtworkByDesignSizeDpiAndPixelRatio) {
    // The expected sizes follow one rule: a quarter of the file size, rounded, then times the DPI
    // factor, rounded, then times the pixel ratio. So 64x32 at 1.5 and 2 gives 16x8, then 24x12,
    // then 48x24, and 10x10 gives R(2.5) = 3.
    const SizeCase cases[] = {
        {QSize(96, 96), 1.0, 2.0, QSize(48, 48)},
        // R(7.5) = 8, R(8 x 1.333) = R(10.67) = 11
        {QSize(30, 30), 96.0 / 72.0, 1.0, QSize(11, 11)},
        {QSize(64, 32), 1.5, 2.0, QSize(48, 24)},
        {QSize(10, 10), 1.0, 1.0, QSize(3, 3)},
    };
    for (const SizeCase &c : cases) {
        images().resetForTest();
        folders.writeCatalogue({QStringLiteral("app_img")});
        folders.writeImage(QStringLiteral("app_img"), c.file);
        DPIinfo::getInstance().overrideForTest(c.dpi, c.dpr);
        images().initialize(ImageManager::LoadAll);

        const QPixmap pixmap = getGlobalImage("app_img", ImageManager::Normal);
        EXPECT_EQ(pixmap.size(), c.devicePixels) << c.file.width() << " at " << c.dpi;
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), c.dpr);
    }
}

TEST_F(ImageManagerTest, EachStateHasItsOwnFileAndAMissingOneFallsBackToNormalWithAWarning) {
    folders.writeCatalogue({QStringLiteral("bt_next"), QStringLiteral("folder")});
    // Hover, click and disable artwork use the base name plus _hover, _click and _disable. Each
    // file gets its own colour so the centre pixel shows which file was loaded.
    folders.writeImage(QStringLiteral("bt_next"), QSize(16, 16), Qt::red);
    folders.writeImage(QStringLiteral("bt_next_hover"), QSize(16, 16), Qt::green);
    folders.writeImage(QStringLiteral("bt_next_click"), QSize(16, 16), Qt::blue);
    folders.writeImage(QStringLiteral("bt_next_disable"), QSize(16, 16), Qt::gray);
    folders.writeImage(QStringLiteral("folder"), QSize(16, 16), Qt::yellow);
    DPIinfo::getInstance().overrideForTest(1.0, 1.0);
    images().initialize(ImageManager::LoadAll);

    // The capture starts after initialize, so the warnings checked below come from the lookups
    // themselves.
    vanegui::MessageCapture messages;
    EXPECT_EQ(centreColour(getGlobalImage("bt_next", ImageManager::Normal)), QColor(Qt::red));
    EXPECT_EQ(centreColour(getGlobalImage("bt_next", ImageManager::Hover)), QColor(Qt::green));
    EXPECT_EQ(centreColour(getGlobalImage("bt_next", ImageManager::Click)), QColor(Qt::blue));
    EXPECT_EQ(centreColour(getGlobalImage("bt_next", ImageManager::Disable)), QColor(Qt::gray));
    EXPECT_TRUE(messages.warnings().isEmpty());

    const QPixmap normal = getGlobalImage(QStringLiteral("folder"), ImageManager::Normal);
    for (auto type : {ImageManager::Hover, ImageManager::Click, ImageManager::Disable}) {
        // Equal cache keys show that each missing state hands back the normal pixmap itself rather
        // than a reload. The warnings number Hover, Click and Disable as 1, 2 and 3.
        EXPECT_EQ(getGlobalImage(QStringLiteral("folder"), type).cacheKey(), normal.cacheKey());
    }
    EXPECT_EQ(
        messages.warnings(),
        QStringList(
            {QStringLiteral("Cannot load pixmap \"folder\" with type 1 [use default icon]"),
             QStringLiteral("Cannot load pixmap \"folder\" with type 2 [use default icon]"),
             QStringLiteral("Cannot load pixmap \"folder\" with type 3 [use default icon]")}));
}

TEST_F(ImageManagerTest, ANameTheCatalogueDoesNotListGivesANullPixmapEvenWithAFile) {
    // The catalogue, not the folder, decides what exists: listing folder twice is harmless, while
    // icon_tray has a file but no entry.
    folders.writeCatalogue({QStringLiteral("folder"), QStringLiteral("folder")});
    folders.writeImage(QStringLiteral("folder"), QSize(16, 16));
    folders.writeImage(QStringLiteral("icon_tray"), QSize(16, 16));
    images().initialize(ImageManager::LoadAll);

    vanegui::MessageCapture messages;
    EXPECT_FALSE(getGlobalImage("folder").isNull());
    EXPECT_TRUE(getGlobalImage("icon_tray").isNull());
    EXPECT_EQ(messages.warnings(), QStringList(QStringLiteral("Cannot load pixmap \"icon_tray\"")));
}

TEST_F(ImageManagerTest, AMissingOrBrokenCatalogueIsEmptyWithoutComplaint) {
    folders.writeImage(QStringLiteral("folder"), QSize(16, 16));
    // A null array leaves images.json unwritten, the next is cut-off JSON, and the last is
    // well-formed but an array rather than an object. The null case must come first because later
    // cases write the file.
    for (const QByteArray &content :
         {QByteArray(), QByteArray("{\"images\": [\"folder\""), QByteArray("[\"folder\"]")}) {
        images().resetForTest();
        if (!content.isNull()) {
            UiFolders::writeText(folders.resources() + QStringLiteral("/images.json"), content);
        }
        vanegui::MessageCapture messages;
        images().initialize(ImageManager::LoadAll);
        EXPECT_TRUE(messages.warnings().isEmpty()) << content.constData();
        EXPECT_TRUE(getGlobalImage("folder").isNull()) << content.constData();
    }
}

TEST_F(ImageManagerTest, LoadingOnFirstUseReadsTheFileAtTheFirstRequest) {
    folders.writeCatalogue({QStringLiteral("app_img")});
    DPIinfo::getInstance().overrideForTest(1.0, 1.0);

    images().initialize(ImageManager::LoadAll);
    folders.writeImage(QStringLiteral("app_img"), QSize(40, 40));
    EXPECT_TRUE(getGlobalImage("app_img").isNull()) << "read at initialize, before the file";

    // Deleting the file means it is absent when the next initialize runs, so a loaded 10x10 pixmap
    // (40 / 4 at factor 1) proves LoadOnFirstUse read it at the request.
    QFile::remove(folders.resources() + QStringLiteral("/images/app_img.png"));
    images().resetForTest();
    images().initialize(ImageManager::LoadOnFirstUse);
    folders.writeImage(QStringLiteral("app_img"), QSize(40, 40));
    EXPECT_EQ(getGlobalImage("app_img").size(), QSize(10, 10));
}

TEST_F(ImageManagerTest, RendersStyleSheetImagesAtScreenSizeUnderBlankFreeNames) {
    // The second list names the style-sheet images. Their files and output names drop the blanks,
    // so "check box" is read from checkbox.png and written as tmp_checkbox.png.
    folders.writeCatalogue({}, {QStringLiteral("check box"), QStringLiteral(" radio ")});
    folders.writeImage(QStringLiteral("checkbox"), QSize(56, 56));
    folders.writeImage(QStringLiteral("radio"), QSize(40, 20));
    DPIinfo::getInstance().overrideForTest(1.5, 2.0);
    images().initialize(ImageManager::LoadAll);

    const QString folder = images().getTempImageFolder();
    EXPECT_EQ(folder, folders.userData() + QStringLiteral("/tmp_images"));
    // No pixel ratio for style-sheet images: R(14 x 1.5) = 21.
    EXPECT_EQ(QImage(folder + QStringLiteral("/tmp_checkbox.png")).size(), QSize(21, 21));
    // The box is 15 x 8 (R(7.5)); keeping the aspect ratio fits 15 x 7 into it.
    EXPECT_EQ(QImage(folder + QStringLiteral("/tmp_radio.png")).size(), QSize(15, 7));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/tmp_check box.png")));
}

TEST_F(ImageManagerTest, PathsJoinFolderNameAndExtension) {
    images().initialize(ImageManager::LoadAll);
    EXPECT_EQ(images().getImageFolder(), folders.resources() + QStringLiteral("/images"));
    EXPECT_EQ(images().getImageFullPath(QStringLiteral("bt_next_hover")),
              folders.resources() + QStringLiteral("/images/bt_next_hover.png"));
    EXPECT_EQ(images().getTempImageFullPath(QStringLiteral("radio")),
              folders.userData() + QStringLiteral("/tmp_images/tmp_radio.png"));
}

TEST(ImageManagerDeathTest, FolderQueriesBeforeInitializeEndTheProcess) {
    // The threadsafe style re-runs the test binary for each death check instead of forking, so the
    // child starts with a manager that no earlier test has initialized.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ImageManager::getInstance().getImageFolder(), "ImageManager is not initialized");
    EXPECT_DEATH(ImageManager::getInstance().getTempImageFolder(),
                 "ImageManager is not initialized");
}

} // namespace
