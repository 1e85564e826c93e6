/*
 * Tests the tree pieces: ItemDelegate, FileSystemTreeWidgetItem ordering and VaneTreeWidget.
 * ItemDelegate supplies the rename editor and its file-name validator, reports Escape, and makes
 * rows 28 pixels high. FileSystemTreeWidgetItem compares items by text, except that a right-hand
 * item marked "home" is never greater than the item on the left. VaneTreeWidget scrolls sideways
 * toward an item near the right edge, paints the current row in a chosen colour, reports right
 * clicks and keys, and draws rows that cannot be checked in the disabled look. The paint tests
 * read the result from grabbed images.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_tree_widget.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QValidator>

#include <algorithm>
#include <memory>
#include <typeinfo>

namespace {

class TreeTest : public LibraryTest {
protected:
    // QSignalSpy can only record signal arguments whose types are known to the meta-type system,
    // so the event pointers and the end-edit hint carried by the spied signals are registered
    // first.
    void SetUp() override {
        LibraryTest::SetUp();
        qRegisterMetaType<QKeyEvent *>("QKeyEvent*");
        qRegisterMetaType<QMouseEvent *>("QMouseEvent*");
        qRegisterMetaType<QAbstractItemDelegate::EndEditHint>("QAbstractItemDelegate::EndEditHint");
    }
};

// setEditorData copies the item's text into the editor, styles it, turns off the macOS focus
// rectangle and fits a validator that rejects file names.
TEST_F(TreeTest, RenameEditorTakesOnlyValidFileNames) {
    QTreeWidget tree;
    auto *item = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("Report.txt")});
    ItemDelegate delegate;
    QLineEdit editor;
    delegate.setEditorData(&editor, tree.model()->index(0, 0));
    EXPECT_EQ(editor.text(), item->text(0));
    EXPECT_TRUE(styledAs(editor, "component.tree_item"));
    EXPECT_FALSE(editor.testAttribute(Qt::WA_MacShowFocusRect));
    const QValidator *validator = editor.validator();
    ASSERT_NE(validator, nullptr);
    struct Case {
        const char *name;
        bool accepted;
    } cases[] = {
        {"Report.txt", true},  {".hidden", false}, {"a/b", false},          {"a:b", false},
        {"with blanks", true}, {" leading", true}, {"-leading-dash", true}, {"a\\b", false},
        {"a*b", false},        {"a?b", false},     {"a\"b", false},         {"a<b", false},
        {"a>b", false},        {"a|b", false},     {"tail.", true},         {"/", false},
    };
    for (const Case &c : cases) {
        QString text = QString::fromUtf8(c.name);
        int pos = 0;
        // The validator may also answer Intermediate, which counts here as not accepted.
        EXPECT_EQ(validator->validate(text, pos) == QValidator::Acceptable, c.accepted) << c.name;
    }
}

// The delegate watches the editor through an event filter: an ordinary key is not reported, and
// Escape is reported exactly once without stopping the editor from closing.
TEST_F(TreeTest, EscapeIsReportedOnceAndStillClosesTheEditor) {
    ItemDelegate delegate;
    QLineEdit editor;
    editor.installEventFilter(&delegate);
    QSignalSpy escape(&delegate, &ItemDelegate::sigKeyPressed);
    QSignalSpy closed(&delegate, &QAbstractItemDelegate::closeEditor);
    QTest::keyClick(&editor, Qt::Key_A);
    EXPECT_EQ(escape.count(), 0);
    QTest::keyClick(&editor, Qt::Key_Escape);
    EXPECT_EQ(escape.count(), 1);
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(TreeTest, RowsAre28PixelsHigh) {
    QTreeWidget tree;
    new QTreeWidgetItem(&tree, QStringList{QStringLiteral("Documents")});
    ItemDelegate delegate;
    QStyleOptionViewItem option;
    option.font = tree.font();
    // The hint's height is 28 whatever the font, so only the height is checked.
    EXPECT_EQ(delegate.sizeHint(option, tree.model()->index(0, 0)).height(), 28);
}

// Only the right-hand operand's marker is consulted, so home compared from the other side falls
// back to plain text order ("ann" before "zeta").
TEST_F(TreeTest, NothingSortsAfterHomeWhenComparedWithIt) {
    FileSystemTreeWidgetItem home;
    home.setText(0, QStringLiteral("ann"));
    home.marker = QStringLiteral("home");
    FileSystemTreeWidgetItem apps;
    apps.setText(0, QStringLiteral("Applications"));
    FileSystemTreeWidgetItem zeta;
    zeta.setText(0, QStringLiteral("zeta"));
    EXPECT_FALSE(apps < home);
    EXPECT_FALSE(zeta < home);
    EXPECT_TRUE(apps < zeta);
    EXPECT_TRUE(home < zeta) << "the other direction is the plain text order";
    FileSystemTreeWidgetItem upper;
    upper.setText(0, QStringLiteral("x"));
    upper.marker = QStringLiteral("Home");
    // "Home" does not match the marker, so this is plain text order: "Applications" before "x".
    EXPECT_TRUE(apps < upper) << "the marker is case-sensitive";
    QTreeWidgetItem plain(QStringList{QStringLiteral("b")});
    // The other item must be a FileSystemTreeWidgetItem; a plain QTreeWidgetItem makes the
    // comparison throw std::bad_cast.
    EXPECT_THROW((void)(apps < plain), std::bad_cast);
}

// The first column is made 3000 pixels wide and does not stretch, so the content can scroll; a
// 150-pixel indent places the child away from the left edge.
TEST_F(TreeTest, ScrollsSidewaysWhenTheItemIsCloserThan100PixelsToTheRight) {
    for (int gap : {99, 100}) {
        VaneTreeWidget tree;
        tree.setColumnCount(1);
        tree.header()->setStretchLastSection(false);
        tree.setColumnWidth(0, 3000);
        // With the vertical bar off it cannot take width from the viewport, so the viewport width
        // can be set exactly.
        tree.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        tree.setIndentation(150);
        auto *parent = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("Users")});
        auto *child = new QTreeWidgetItem(parent, QStringList{QStringLiteral("ann")});
        parent->setExpanded(true);
        tree.resize(600, 300);
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
        const int left = tree.visualItemRect(child).left();
        ASSERT_GT(left, 0);
        // The frame is the widget width minus the viewport width, so the next resize leaves a
        // viewport exactly gap pixels wider than the child's left edge.
        const int frame = tree.width() - tree.viewport()->width();
        tree.resize(left + gap + frame, 300);
        QCoreApplication::processEvents();
        ASSERT_EQ(tree.viewport()->width(), left + gap);
        ASSERT_EQ(tree.horizontalScrollBar()->value(), 0);
        tree.updateScrollArea(child);
        // If gap is under 100 the item is scrolled to the middle of the viewport; for example,
        // with left 150 and gap 99 the viewport is 249 wide and the bar goes to 150 − 124 = 26,
        // while at gap 100 nothing moves.
        const int expected = gap < 100 ? left - (left + gap) / 2 : 0;
        EXPECT_EQ(tree.horizontalScrollBar()->value(), expected) << gap;
    }
}

// The row painted by the tree, sampled in the branch area left of the text,
// which the style's own item background leaves alone.
QColor rowColour(VaneTreeWidget &tree, QTreeWidgetItem *item) {
    // The whole tree is grabbed, so the viewport point must be mapped into the tree's coordinates
    // before sampling.
    const QImage picture = tree.grab().toImage();
    const QRect row = tree.visualItemRect(item);
    const QPoint at = tree.viewport()->mapTo(&tree, QPoint(5, row.center().y()));
    // Setting VANE_SAVE_TREE keeps the grabbed picture on disk so a failing sample can be
    // inspected.
    if (qEnvironmentVariableIsSet("VANE_SAVE_TREE")) {
        picture.save(QStringLiteral("/tmp/tree.png"));
    }
    return picture.pixelColor(at);
}

TEST_F(TreeTest, SelectedRowIsPaintedInTheSelectedColour) {
    // Keep the pointer off the rows, or they are painted hovered.
    QCursor::setPos(5000, 5000);
    // The cursor is moved far off screen first, so no row is painted in its hover state during the
    // check.
    VaneTreeWidget tree;
    // The owner turns off the style's own selection background.
    QPalette palette = tree.palette();
    palette.setColor(QPalette::Highlight, Qt::transparent);
    tree.setPalette(palette);
    tree.setHeaderHidden(true);
    auto *first = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("a")});
    auto *second = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("b")});
    // Only the second row is user-checkable, so the loop checks the bar on both kinds of row.
    second->setFlags(second->flags() | Qt::ItemIsUserCheckable);
    tree.resize(300, 200);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    const QColor base = tree.palette().color(QPalette::Base);

    for (QTreeWidgetItem *item : {first, second}) {
        // Invalid colours reset the tree to no bar, so each pass starts from the plain base
        // colour.
        tree.setBackgroundColor(QColor(), QColor());
        tree.setCurrentItem(item);
        EXPECT_EQ(rowColour(tree, item), base) << "no bar before colours are set";
        tree.setBackgroundColor(QColor(200, 40, 40), QColor(40, 200, 40));
        // The current row takes the first colour given; the other row must keep the base colour.
        EXPECT_EQ(rowColour(tree, item), QColor(200, 40, 40)) << item->text(0).toStdString();
        QTreeWidgetItem *other = item == first ? second : first;
        EXPECT_EQ(rowColour(tree, other), base);
    }
}

// Each spy counts reports that the tree sends before its own handling runs.
TEST_F(TreeTest, RightClicksAndKeysAreReportedBeforeTheTreeHandlesThem) {
    VaneTreeWidget tree;
    new QTreeWidgetItem(&tree, QStringList{QStringLiteral("a")});
    new QTreeWidgetItem(&tree, QStringList{QStringLiteral("b")});
    tree.resize(300, 200);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    QSignalSpy right(&tree, &VaneTreeWidget::sigMouseRightClickEvent);
    QSignalSpy keys(&tree, &VaneTreeWidget::sigKeyPressEvent);
    // A left click must not be reported as a right click.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton);
    EXPECT_EQ(right.count(), 0);
    QTest::mouseClick(tree.viewport(), Qt::RightButton);
    EXPECT_EQ(right.count(), 1);
    tree.setCurrentItem(tree.topLevelItem(0));
    QTest::keyClick(&tree, Qt::Key_Down);
    EXPECT_EQ(keys.count(), 1);
    // Down both emits sigKeyPressEvent and still moves the current item, so the report does not
    // swallow the key.
    EXPECT_EQ(tree.currentItem(), tree.topLevelItem(1)) << "the base handling still runs";
}

} // namespace

namespace {

// Whether some pixel of the item's row leans clearly towards this pure
// colour (the style may soften text drawn in the disabled look).
bool rowHas(VaneTreeWidget &tree, QTreeWidgetItem *item, QColor colour) {
    // Only the viewport is grabbed, so visualItemRect coordinates index the picture directly.
    const QImage picture = tree.viewport()->grab().toImage();
    const QRect row = tree.visualItemRect(item);
    // Only pure red and pure blue are told apart: a pixel leans toward red when its red is over
    // 100 above both green and blue, and toward blue when its blue is over 100 above both red and
    // green.
    const auto lean = [](QColor c, QColor pure) {
        const int main = pure == QColor(255, 0, 0) ? c.red() : c.blue();
        const int others = pure == QColor(255, 0, 0) ? std::max(c.green(), c.blue())
                                                     : std::max(c.red(), c.green());
        return main - others > 100;
    };
    // Every pixel across the row's full width is scanned, so the test does not depend on where the
    // style places the text.
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (lean(picture.pixelColor(x, y), colour)) {
                return true;
            }
        }
    }
    return false;
}

// Text roles are red in the active and inactive groups and blue in the disabled group, so the
// colour found in a row shows which group it was drawn from.
TEST_F(TreeTest, RowsThatCannotBeCheckedAreDrawnDisabledAlsoWhenSelected) {
    QCursor::setPos(5000, 5000);
    VaneTreeWidget tree;
    tree.setHeaderHidden(true);
    const QColor enabled(255, 0, 0);
    const QColor disabled(0, 0, 255);
    QPalette palette = tree.palette();
    for (auto role : {QPalette::Text, QPalette::HighlightedText}) {
        palette.setColor(QPalette::Active, role, enabled);
        palette.setColor(QPalette::Inactive, role, enabled);
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    tree.setPalette(palette);
    auto *plain = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("MMMM")});
    plain->setFlags(plain->flags() & ~Qt::ItemIsUserCheckable);
    auto *checkable = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("MMMM")});
    checkable->setFlags(checkable->flags() | Qt::ItemIsUserCheckable);
    tree.resize(300, 200);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    // Selecting the plain row switches its text to HighlightedText, which also has a disabled
    // blue, so the disabled look must survive selection.
    for (bool selected : {false, true}) {
        plain->setSelected(selected);
        EXPECT_TRUE(rowHas(tree, plain, disabled)) << selected;
        EXPECT_FALSE(rowHas(tree, plain, enabled)) << selected;
        EXPECT_TRUE(rowHas(tree, checkable, enabled)) << selected;
        EXPECT_FALSE(rowHas(tree, checkable, disabled)) << selected;
    }
}

} // namespace
