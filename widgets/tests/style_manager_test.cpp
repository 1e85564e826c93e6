#include "testing/support/gui/gui_test.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/placeholder_shade.h"
#include "widgets/style_manager.h"
#include "widgets/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

namespace {

class StyleManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders.registerPaths();
        ImageManager::getInstance().initialize(ImageManager::LoadAll);
    }

    // Reads one style text and returns the store's raw sections.
    void load(const QByteArray &text) {
        StyleManager::getInstance().initialize({folders.writeStyleFile("one.stylesheet", text)});
    }
    static QString raw(const char *name) { return getStyleSheet(name, true); }

    UiFolders folders;
};

TEST_F(StyleManagerTest, MarkersOpenSectionsWhoseTextStartsWithANewline) {
    load("== component.label ==\n"
         "QLabel { color: red; }\n"
         "QLabel:disabled { color: gray; }\n"
         "==component.menu==\r\n"
         "QMenu { border: none; }\r\n"
         "  == not.a.marker ==\n"
         "== component.checkbox ==  \n"
         "==\tcomponent.tab ==\n");
    EXPECT_EQ(raw("component.label"),
              QStringLiteral("\nQLabel { color: red; }\nQLabel:disabled { color: gray; }"));
    // Leading blanks and trailing blanks make a line section text.
    EXPECT_EQ(raw("component.menu"),
              QStringLiteral("\nQMenu { border: none; }\n  == not.a.marker ==\n"
                             "== component.checkbox ==  "));
    // Only "=" and blanks are removed from a marker; a tab stays in the name.
    EXPECT_EQ(raw("\tcomponent.tab"), QStringLiteral("\n"));
}

TEST_F(StyleManagerTest, TextOutsideNamedSectionsMovesToTheNextNamedSection) {
    load("QWidget { margin: 0px; }\n"
         "== first ==\n"
         "a\n"
         "== ==\n"
         "carried\n"
         "== second ==\n"
         "b\n"
         "====\n"
         "lost\n");
    EXPECT_EQ(raw("first"), QStringLiteral("\nQWidget { margin: 0px; }\na"));
    EXPECT_EQ(raw("second"), QStringLiteral("\ncarried\nb"));
}

TEST_F(StyleManagerTest, CommentsAreRemovedWithTheirQuirks) {
    load("/* a block comment\n== hidden ==\nacross lines */== one ==\n"
         "x /* inline */ y\n"
         "image: url(http://host/a.png);\n"
         "z // a line comment joins the next line\n"
         "== two ==\n"
         "w\n");
    // The block comment ends right before the marker, which thus begins its line.
    EXPECT_EQ(raw("hidden"), QString());
    // "//" in a URL starts a comment and cuts the line and its line end, and a
    // marker joined to a line by a comment is section text.
    EXPECT_EQ(raw("one"), QStringLiteral("\nx  y\nimage: url(http:z == two ==\nw\n"));
    EXPECT_EQ(raw("two"), QString());
}

TEST_F(StyleManagerTest, ALaterFileWinsAndAMissingFileIsSkippedWithAWarning) {
    const QString first = folders.writeStyleFile("first", "== a ==\nfrom first\n== b ==\nonly b");
    const QString second = folders.writeStyleFile("second", "== a ==\nfrom second");
    const QString missing = folders.resources() + QStringLiteral("/missing.stylesheet");
    vanegui::MessageCapture messages;
    StyleManager::getInstance().initialize({first, missing, second});
    EXPECT_EQ(raw("a"), QStringLiteral("\nfrom second"));
    EXPECT_EQ(raw("b"), QStringLiteral("\nonly b"));
    EXPECT_EQ(messages.warnings(),
              QStringList(QStringLiteral("file \"%1\" not exist").arg(missing)));
}

TEST_F(StyleManagerTest, PlaceholdersBecomeTheImageFolders) {
    load("== c ==\nurl(TMPIMG_LOC/tmp_radio.png) url(IMG_LOC/folder.png)");
    const ImageManager &images = ImageManager::getInstance();
    EXPECT_EQ(raw("c"), QStringLiteral("\nurl(%1/tmp_radio.png) url(%2/folder.png)")
                            .arg(images.getTempImageFolder(), images.getImageFolder()));
}

TEST_F(StyleManagerTest, SectionsComeScaledUnlessRawIsAskedFor) {
    load("== component.label ==\nQLabel { font-size: 12px; }");
    DPIinfo::getInstance().overrideForTest(2.0, 1.0);
    EXPECT_EQ(getStyleSheet("component.label"), QStringLiteral("\nQLabel { font-size: 24px; }"));
    EXPECT_EQ(getStyleSheet(QStringLiteral("component.label"), false),
              QStringLiteral("\nQLabel { font-size: 24px; }"));
    EXPECT_EQ(getStyleSheet("component.label", true),
              QStringLiteral("\nQLabel { font-size: 12px; }"));

    vanegui::MessageCapture messages;
    EXPECT_EQ(getStyleSheet("component.none"), QString());
    EXPECT_EQ(messages.warnings(),
              QStringList(QStringLiteral("Cannot find stylesheet \"component.none\"")));
}

} // namespace

namespace {

// A style sheet's text colour leaves the placeholder in the platform's shade:
// an empty field does not look filled.
TEST(PlaceholderShadeTest, AStyledLineEditKeepsThePlatformsPlaceholderShade) {
    PlaceholderShade::install();
    const QColor shade = QApplication::palette().color(QPalette::PlaceholderText);
    ASSERT_NE(shade, QColor(0x33, 0x3d, 0x47));
    QLineEdit edit;
    edit.setPlaceholderText(QStringLiteral("Username"));
    edit.setStyleSheet(QStringLiteral("QLineEdit { color: #333d47; }"));
    edit.show();
    edit.ensurePolished();
    QCoreApplication::processEvents();
    EXPECT_EQ(edit.palette().color(QPalette::Text), QColor(0x33, 0x3d, 0x47));
    EXPECT_EQ(edit.palette().color(QPalette::PlaceholderText), shade);
    // A later change of the sheet keeps it too.
    edit.setStyleSheet(QStringLiteral("QLineEdit { color: #112233; }"));
    QCoreApplication::processEvents();
    EXPECT_EQ(edit.palette().color(QPalette::PlaceholderText), shade);
}

} // namespace
