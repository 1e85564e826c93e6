/*
 * Exercises the library's input widgets on the shared fixture: VaneLineEdit validation, error look
 * and row layout, VaneFilterBar's Return and Down keys, VaneMenu's clamping to the screen, and
 * FileTypeMap's extension-to-icon table. Widget checks read the style sheets the fixture wrote, so
 * section names and the error colour come from LibraryTest::SetUp. Key tests show the widget and
 * wait for it to be exposed before sending keys.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/file_type_map.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_filter_bar.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_line_edit.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

class LineEditTest : public LibraryTest {};

// Validator for the tests: accepts only non-empty, all-digit text, so 120 passes and 12a fails.
bool digitsOnly(const QString &text) {
    for (QChar c : text) {
        if (!c.isDigit()) {
            return false;
        }
    }
    return !text.isEmpty();
}

TEST_F(LineEditTest, ValidWithoutAValidatorThenAsTheValidatorSays) {
    VaneLineEdit edit;
    for (const char *text : {"", "abc", "12"}) {
        edit.getLineEdit()->setText(QString::fromLatin1(text));
        EXPECT_TRUE(edit.validate()) << text;
    }
    edit.setValidator(digitsOnly);
    edit.getLineEdit()->setText(QStringLiteral("12a"));
    EXPECT_FALSE(edit.validate());
    // validate only reports; the error property was never set, so it is still invalid.
    EXPECT_FALSE(edit.getLineEdit()->property("error").isValid()) << "validate leaves the look";
    edit.getLineEdit()->setText(QStringLiteral("120"));
    EXPECT_TRUE(edit.validate());
    EXPECT_EQ(edit.getEditText(), QStringLiteral("120"));
    // A null validator returns the edit to accepting anything.
    edit.setValidator(nullptr);
    edit.getLineEdit()->setText(QStringLiteral("x"));
    EXPECT_TRUE(edit.validate());
}

TEST_F(LineEditTest, ErrorLookComesAndGoes) {
    VaneLineEdit edit;
    edit.getPreLabel()->setText(QStringLiteral("Keep"));
    edit.getPostLabel()->setText(QStringLiteral("days"));
    // Shown and exposed so the style sheet, including the fixture's error rule, has been applied
    // before the normal colour is read.
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    QLineEdit *line = edit.getLineEdit();
    const QColor normal = line->palette().color(QPalette::Text);
    edit.setError(true);
    EXPECT_EQ(line->property("error"), QVariant(true));
    EXPECT_EQ(line->palette().color(QPalette::Text), QColor(0xff, 0, 0));
    edit.setError(false);
    // With the property false, the fixture's error="true" rule no longer matches, so the text
    // colour falls back.
    EXPECT_EQ(line->property("error"), QVariant(false)) << "false, not removed";
    EXPECT_EQ(line->palette().color(QPalette::Text), normal);
}

TEST_F(LineEditTest, RowWithoutSpacingOrMarginsUntilTheOwnerSetsThem) {
    DPIinfo::getInstance().overrideForTest(1.5, 1.0);
    VaneLineEdit edit;
    auto *row = qobject_cast<QHBoxLayout *>(edit.layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->spacing(), 0);
    EXPECT_EQ(row->contentsMargins(), QMargins());
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->itemAt(0)->widget(), edit.getPreLabel());
    EXPECT_EQ(row->itemAt(1)->widget(), edit.getLineEdit());
    EXPECT_EQ(row->itemAt(2)->widget(), edit.getPostLabel());
    EXPECT_TRUE(styledAs(*edit.getPreLabel(), "component.lineedit_label"));
    EXPECT_TRUE(styledAs(*edit.getPostLabel(), "component.lineedit_label"));
    EXPECT_TRUE(styledAs(*edit.getLineEdit(), "component.lineedit"));
    // With DPI 1.5 each argument is scaled and the fraction dropped. Margins 1, 2, 3, 4 become 1,
    // 3, 4, 6 (3 × 1.5 = 4.5 gives 4), and spacing 5 × 1.5 = 7.5 gives 7.
    edit.setMargins(1, 2, 3, 4);
    edit.setSpacing(5);
    EXPECT_EQ(row->contentsMargins(), QMargins(1, 3, 4, 6));
    EXPECT_EQ(row->spacing(), 7);
}

class FilterBarTest : public LibraryTest {};

TEST_F(FilterBarTest, ReturnAnnouncesTheTypedKeyword) {
    VaneFilterBar bar;
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QSignalSpy spy(&bar, &VaneFilterBar::sigKeywordChanged);
    QTest::keyClick(&bar, Qt::Key_Return);
    // Return with nothing typed still announces, with an empty keyword.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toString(), QString());
    QTest::keyClicks(&bar, QStringLiteral("report"));
    EXPECT_EQ(spy.count(), 1) << "typing alone announces nothing";
    QTest::keyClick(&bar, Qt::Key_Return);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][0].toString(), QStringLiteral("report"));
    EXPECT_TRUE(styledAs(bar, "component.filter_bar_padding"));
    EXPECT_EQ(bar.height(), 28);
    // At factor 1 the button sits 2 px below the top of the 28 px bar and is 24 px tall, leaving 2
    // px below it.
    EXPECT_EQ(bar.dropDownButton()->geometry(), QRect(4, 2, 34, 24));
    EXPECT_EQ(bar.dropDownButton()->focusPolicy(), Qt::NoFocus);
}

TEST_F(FilterBarTest, DownWithoutAMenuIsSwallowedAndWithOneOpensIt) {
    VaneFilterBar bar;
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QTest::keyClicks(&bar, QStringLiteral("abc"));
    bar.setCursorPosition(1);
    QTest::keyClick(&bar, Qt::Key_Down);
    EXPECT_EQ(bar.cursorPosition(), 1) << "the line edit never saw the key";
    EXPECT_EQ(bar.text(), QStringLiteral("abc"));

    QMenu menu;
    menu.addAction(QStringLiteral("Name"));
    bar.setMenu(&menu);
    bool opened = false;
    // The hook closes the menu as soon as it is shown, so the key press that opens it returns and
    // the test can go on.
    vanegui::whenShownIf([&menu](QWidget *w) { return w == &menu; },
                         [&opened](QWidget *w) {
                             opened = true;
                             static_cast<QMenu *>(w)->close();
                         });
    QTest::keyClick(&bar, Qt::Key_Down);
    EXPECT_TRUE(opened);
    EXPECT_EQ(bar.cursorPosition(), 1);
}

TEST(VaneMenu, KeepsInsideTheAvailableArea) {
    // A 1920 x 1050 area. A 200 x 300 menu at (1800, 100) is pulled back to x = 1919 - 200 = 1719,
    // one at y = 900 is moved up to 1049 - 300 = 749, and positions already inside stay put.
    const QRect screen(QPoint(0, 0), QPoint(1919, 1049));
    struct Case {
        QPoint at;
        QSize size;
        QPoint kept;
    } cases[] = {
        {{1800, 100}, {200, 300}, {1719, 100}}, {{100, 900}, {200, 300}, {100, 749}},
        {{1800, 900}, {200, 300}, {1719, 749}}, {{1719, 749}, {200, 300}, {1719, 749}},
        {{100, 100}, {200, 300}, {100, 100}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VaneMenu::keptInside(c.at, c.size, screen), c.kept)
            << c.at.x() << "," << c.at.y();
    }
}

TEST(VaneMenu, AShownMenuMovesBackOnItsScreen) {
    VaneMenu menu;
    menu.addAction(QStringLiteral("Name"));
    menu.addAction(QStringLiteral("Date"));
    menu.setFixedWidth(200);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    menu.move(area.right() - 100, area.top() + 10);
    menu.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    // The same rule on a real screen: the right edge minus the fixed width.
    EXPECT_EQ(menu.x(), area.right() - 200);
    EXPECT_LE(menu.geometry().bottom(), area.bottom());
    menu.close();
}

TEST(FileTypeMap, ExtensionsMapToTheirIconsWhateverTheCase) {
    // Before the first instance the table is empty.
    EXPECT_EQ(FileTypeMap::getFiletypeMapping(QStringLiteral("jpg"), false),
              QStringLiteral("xxx.png"));
    // Creating the instance fills the table; the check before it needs no earlier code in this
    // process to have done so.
    FileTypeMap::getInstance();
    struct Case {
        const char *extension;
        bool removed;
        const char *icon;
    } cases[] = {
        {"jpg", false, "image.png"},        {"JPG", false, "image.png"},
        {"Jpg", true, "image_removed.png"}, {"ac3", false, "video.png"},
        {"mp3", false, "audio.png"},        {"dvr-ms", false, "video.png"},
        {"ZIP", true, "zip_removed.png"},   {"cpp", false, "code.png"},
        {"unknownext", false, "xxx.png"},   {"", false, "xxx.png"},
        {"", true, "xxx_removed.png"},
    };
    // Lookup ignores case, removed adds _removed to the icon name, and an unknown or empty
    // extension falls back to xxx.
    for (const Case &c : cases) {
        EXPECT_EQ(FileTypeMap::getFiletypeMapping(QString::fromLatin1(c.extension), c.removed),
                  QLatin1String(c.icon))
            << c.extension;
    }
    // mappingFile files pages under the doc icon, which is then found again in upper case.
    FileTypeMap::mappingFile(QStringLiteral("doc"), QStringLiteral("pages"));
    EXPECT_EQ(FileTypeMap::getFiletypeMapping(QStringLiteral("PAGES"), false),
              QStringLiteral("doc.png"));
}

} // namespace
