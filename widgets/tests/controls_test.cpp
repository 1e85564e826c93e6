/*
 * Checks that the styled controls pick their style sections and that the icon button shows the
 * right picture for each state. SetUp writes a catalogue, single-colour state pictures and a style
 * file into the fixture's folders, and pins both DPI factors to 1.0. Only then does it initialize
 * ImageManager and StyleManager, so every widget built afterwards reads those files. Expected
 * style sheets come from getStyleSheet for the section, and pictures are told apart by the colour
 * at the centre of the shown pixmap. The one test that changes the DPI factors runs
 * ImageManager::initialize again after each change, before building widgets.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/tests/ui_fixture.h"
#include "widgets/vane_button.h"
#include "widgets/vane_check_box.h"
#include "widgets/vane_combo_box.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_radio_button.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Each style section names itself, so a widget's style sheet shows which
// section it was given.
class ControlsTest : public ::testing::Test {
protected:
    // Order matters: the catalogue and picture files must exist and the DPI factors be set before
    // ImageManager::initialize loads everything. The style file is written last and handed to
    // StyleManager as its only file.
    void SetUp() override {
        folders.registerPaths();
        // Only these two names are in the catalogue. The bt_next_hover, bt_next_click and
        // bt_next_disable files serve bt_next's states, while folder has no state files, which
        // IconSizeIsTheLogicalSizeOfTheNormalPicture relies on.
        folders.writeCatalogue({QStringLiteral("bt_next"), QStringLiteral("folder")});
        folders.writeImage(QStringLiteral("bt_next"), QSize(64, 64), Qt::red);
        folders.writeImage(QStringLiteral("bt_next_hover"), QSize(64, 64), Qt::green);
        folders.writeImage(QStringLiteral("bt_next_click"), QSize(64, 64), Qt::blue);
        folders.writeImage(QStringLiteral("bt_next_disable"), QSize(64, 64), Qt::gray);
        folders.writeImage(QStringLiteral("folder"), QSize(48, 48), Qt::yellow);
        DPIinfo::getInstance().overrideForTest(1.0, 1.0);
        ImageManager::getInstance().initialize(ImageManager::LoadAll);
        QByteArray styles;
        for (const char *name :
             {"component.apply_button", "component.cancel_button", "component.select_paging_button",
              "component.nonselect_paging_button", "component.default_button",
              "component.red_button", "component.icon_button", "component.checkbox",
              "component.radio_button", "component.scrollbar"}) {
            styles += QByteArray("== ") + name + " ==\n/*" + name + "*/ QWidget { margin: 2px; }\n";
        }
        // The combo box section keeps the %1 and %2 placeholders;
        // CheckBoxRadioButtonAndComboBoxTakeTheirSections expects %1 to come out empty and %2 as
        // "border: none;".
        styles += "== component.combobox ==\nQComboBox { padding: 3px; %1 }\n"
                  "QAbstractItemView { %2 }\n";
        StyleManager::getInstance().initialize({folders.writeStyleFile("styles", styles)});
    }

    // Every expected style sheet goes through this, so expectations follow whatever text
    // StyleManager holds for the section.
    static QString section(const char *name) { return getStyleSheet(name); }

    UiFolders folders;
};

TEST_F(ControlsTest, ButtonTypesSelectTheirSections) {
    const char *sections[] = {"component.apply_button",         "component.cancel_button",
                              "component.select_paging_button", "component.nonselect_paging_button",
                              "component.default_button",       "component.red_button"};
    for (int type = 0; type < 6; ++type) {
        VaneButton button(QStringLiteral("Next"), type);
        EXPECT_EQ(button.styleSheet(), section(sections[type])) << type;
        // Without this check, a section that failed to load would leave both sides empty, and the
        // equality above would pass.
        EXPECT_FALSE(button.styleSheet().isEmpty());
    }
    // One value just past each end of the valid range.
    for (int type : {-1, 6}) {
        VaneButton button(QStringLiteral("Next"), type);
        EXPECT_EQ(button.text(), QStringLiteral("Next"));
        EXPECT_TRUE(button.isFlat());
        EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(button.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        EXPECT_TRUE(button.styleSheet().isEmpty()) << type;
    }
}

TEST_F(ControlsTest, CheckBoxRadioButtonAndComboBoxTakeTheirSections) {
    VaneCheckBox check(QStringLiteral("Compress"));
    EXPECT_EQ(check.styleSheet(), section("component.checkbox"));
    EXPECT_EQ(check.text(), QStringLiteral("Compress"));
    VaneRadioButton radio(QStringLiteral("Whole Mac"));
    EXPECT_EQ(radio.styleSheet(), section("component.radio_button"));

    VaneComboBox combo;
    // The combo box's sheet is its section with the placeholders filled, starting with a newline,
    // followed directly by the whole scrollbar section.
    EXPECT_EQ(
        combo.styleSheet(),
        QStringLiteral("\nQComboBox { padding: 3px;  }\nQAbstractItemView { border: none; }\n") +
            section("component.scrollbar"));
    // The list view's delegate must be a QStyledItemDelegate or a subclass of it.
    EXPECT_NE(dynamic_cast<QStyledItemDelegate *>(combo.view()->itemDelegate()), nullptr);
}

TEST_F(ControlsTest, AComboBoxSectionWithoutPlaceholdersIsUsedAsItIs) {
    // A second style file holding only a combo box section without placeholders; the sheet is that
    // text unchanged, followed by the scrollbar section as getStyleSheet now gives it.
    StyleManager::getInstance().initialize(
        {folders.writeStyleFile("plain", "== component.combobox ==\nQComboBox { margin: 1px; }")});
    VaneComboBox combo;
    EXPECT_EQ(combo.styleSheet(),
              QStringLiteral("\nQComboBox { margin: 1px; }") + section("component.scrollbar"));
}

// Each state picture is one solid colour, so the centre colour names the state shown: red normal,
// green hover, blue click, gray disable.
QColor shownColour(const VaneIconButton &button) {
    return centreColour(button.icon().pixmap(button.iconSize()));
}

TEST_F(ControlsTest, IconButtonShowsThePictureOfItsState) {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // The line edit takes the window's first focus, so the button has none.
    layout->addWidget(new QLineEdit);
    auto *button = new VaneIconButton(QStringLiteral("bt_next"));
    layout->addWidget(button);
    EXPECT_EQ(button->styleSheet(), section("component.icon_button"));
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);

    enum Step { Show, Enter, Leave, Press, Release, Disable, Enable, Focus };
    // A failing ASSERT inside this lambda returns only from the lambda, so the loop below goes on
    // and reports the later rows too.
    auto act = [&](Step step) {
        // The local, window and screen positions are all (2, 2), inside the button.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QEvent leave(QEvent::Leave);
        switch (step) {
        case Show:
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            break;
        case Enter:
            // Sent directly: Qt passes enter and leave on to disabled widgets.
            QApplication::sendEvent(button, &enter);
            break;
        case Leave:
            QApplication::sendEvent(button, &leave);
            break;
        case Press:
            QTest::mousePress(button, Qt::LeftButton);
            break;
        case Release:
            QTest::mouseRelease(button, Qt::LeftButton);
            break;
        case Disable:
            button->setEnabled(false);
            break;
        case Enable:
            button->setEnabled(true);
            break;
        case Focus:
            // hasFocus is only true in the active window, so the window is activated before the
            // button asks for focus.
            QApplication::setActiveWindow(&window);
            button->setFocus();
            ASSERT_TRUE(button->hasFocus());
            break;
        }
    };
    const QColor normal(Qt::red), hover(Qt::green), click(Qt::blue), disable(Qt::gray);
    // Rows run in order, and each expects the state left by the rows before it. After the Disable
    // row, every Enter, Press and Leave still shows gray. The Enable row shows red although the
    // pointer entered while the button was disabled; green returns only with a fresh Enter.
    const struct {
        Step step;
        QColor shown;
        const char *what;
    } steps[] = {
        {Show, normal, "shown enabled"},
        {Enter, hover, "pointer enters"},
        {Press, click, "pressed"},
        {Release, normal, "released over the button: no hover until the next enter"},
        {Enter, hover, "enters again"},
        {Leave, normal, "leaves"},
        {Disable, disable, "disabled while shown"},
        {Enter, disable, "enter while disabled"},
        {Press, disable, "press while disabled"},
        {Leave, disable, "leave while disabled"},
        {Enter, disable, "pointer over the disabled button"},
        {Enable, normal, "enabled again under the pointer"},
        {Enter, hover, "enters"},
        {Focus, hover, "takes the keyboard focus"},
        {Leave, hover, "a focused button keeps its hover picture"},
    };
    for (const auto &s : steps) {
        act(s.step);
        EXPECT_EQ(shownColour(*button), s.shown) << s.what;
        // The size never changes with the state: the 64-pixel pictures give 16 x 16 at factors 1.0
        // and 1.0.
        EXPECT_EQ(button->iconSize(), QSize(16, 16)) << s.what;
    }
}

TEST_F(ControlsTest, IconSizeIsTheLogicalSizeOfTheNormalPicture) {
    // ImageManager is initialized again after each change of factors, so the pictures are loaded
    // for the new factors.
    DPIinfo::getInstance().overrideForTest(1.0, 2.0);
    ImageManager::getInstance().initialize(ImageManager::LoadAll);
    QPixmap picture(48, 48);
    picture.fill(Qt::red);
    // At factors 1.0 and 2.0, a 48 x 48 pixmap gives a 24 x 24 icon size, half its pixels.
    VaneIconButton fromPixmap(picture);
    fromPixmap.show();
    EXPECT_EQ(fromPixmap.iconSize(), QSize(24, 24));

    // The screen's own factors: 64 px of artwork are 16 design pixels.
    DPIinfo::getInstance().resetForTest();
    ImageManager::getInstance().initialize(ImageManager::LoadAll);
    // The factor is read after the reset, so the expectation follows whatever screen runs the
    // test: at 1.5 it is 24 x 24.
    const double dpi = DPIinfo::getInstance().getDPI();
    VaneIconButton onScreen(QStringLiteral("bt_next"));
    onScreen.show();
    EXPECT_EQ(onScreen.iconSize(), QSize(qRound(16 * dpi), qRound(16 * dpi))) << dpi;
    // The override is put back so the last two buttons see the same factors as the pixmap above.
    DPIinfo::getInstance().overrideForTest(1.0, 2.0);
    ImageManager::getInstance().initialize(ImageManager::LoadAll);

    // A name the catalogue does not know: empty icons of size 0 x 0.
    VaneIconButton unknown(QStringLiteral("no_such_image"));
    unknown.show();
    EXPECT_TRUE(unknown.icon().isNull());
    EXPECT_EQ(unknown.iconSize(), QSize(0, 0));

    // A known name without state files: every state looks like the normal one.
    VaneIconButton folder(QStringLiteral("folder"));
    folder.show();
    // Here the 48-pixel catalogue picture gives 12 x 12, unlike the 24 x 24 of the 48-pixel pixmap
    // above.
    EXPECT_EQ(folder.iconSize(), QSize(12, 12));
    folder.setEnabled(false);
    // With no folder_disable file, the disabled state falls back to the normal yellow picture.
    EXPECT_EQ(centreColour(folder.icon().pixmap(folder.iconSize())), QColor(Qt::yellow));
}

TEST_F(ControlsTest, ADefaultPictureServesEveryStateUntilReplaced) {
    QPixmap red(20, 20);
    red.fill(Qt::red);
    QPixmap blue(20, 20);
    blue.fill(Qt::blue);
    // Built from a single pixmap, which stands for every state until a state's own picture is set.
    VaneIconButton button(red);
    button.show();
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(shownColour(button), QColor(Qt::red));
    QTest::mouseRelease(&button, Qt::LeftButton);
    // Set while the button is released, so the red picture stays until the next press.
    button.setPressIcon(blue);
    EXPECT_EQ(shownColour(button), QColor(Qt::red)) << "replacing shows nothing at once";
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(shownColour(button), QColor(Qt::blue));
    QTest::mouseRelease(&button, Qt::LeftButton);
}

} // namespace
