/*
 * Tests VaneButtonPath, a row of folder buttons with arrow columns between them. The tests cover
 * what the row shows for a path, the path that each button or menu entry announces through
 * sigUpdatePath, how ampersands survive, and when the change-folder button appears with a menu of
 * the folders scrolled out of view. The fixture shows a 600-by-28 bar, and its helpers measure the
 * row, set the visible width and read the menu's entries.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_button_path.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

class ButtonPathTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        bar = std::make_unique<VaneButtonPath>();
        bar->resize(600, 28);
        bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    }

    // Sums every column, arrows included, giving the width the row would need to show whole.
    int rowWidth() const {
        int total = 0;
        for (int c = 0; c < bar->columnCount(); ++c) {
            total += bar->columnWidth(c);
        }
        return total;
    }
    // Resizes the bar so that its visible area is `width` pixels wide.
    void setVisibleWidth(int width) {
        // frame is what the bar adds around its viewport. Example: a 600-wide bar with a 598-wide
        // viewport has a frame of 2, so a visible width of 300 resizes the bar to 302.
        const int frame = bar->width() - bar->viewport()->width();
        bar->resize(width + frame, bar->height());
        // Lets the resize reach the viewport and the scroll bar before the check.
        QCoreApplication::processEvents();
        // The page step equals the viewport width, which confirms that the resize took effect.
        ASSERT_EQ(bar->horizontalScrollBar()->pageStep(), width);
    }
    QStringList menuTexts() const {
        QStringList texts;
        for (QAction *a : bar->changeFolderButton()->menu()->actions()) {
            texts << a->text();
        }
        return texts;
    }

    std::unique_ptr<VaneButtonPath> bar;
};

TEST_F(ButtonPathTest, EmptyPathsLeaveAnEmptyRow) {
    // Each empty path follows a real one, so the test sees the row emptied rather than never
    // filled. None of "", "/" or "//" names a folder.
    for (const char *path : {"", "/", "//"}) {
        bar->refresh(QStringLiteral("/a/b"));
        bar->refresh(QString::fromLatin1(path));
        EXPECT_EQ(bar->columnCount(), 0) << path;
        EXPECT_TRUE(bar->buttons().isEmpty()) << path;
        EXPECT_FALSE(bar->changeFolderButton()->isVisible()) << path;
    }
}

TEST_F(ButtonPathTest, ClickingAFolderAnnouncesThePathUpToIt) {
    bar->refresh(QStringLiteral("/Users/ann/Documents"));
    // Three names and two arrows: the names sit at the even columns and the 6-pixel arrows at the
    // odd ones.
    ASSERT_EQ(bar->columnCount(), 5);
    const QList<QPushButton *> &buttons = bar->buttons();
    ASSERT_EQ(buttons.size(), 5);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Users"));
    EXPECT_EQ(buttons[2]->text(), QStringLiteral("ann"));
    EXPECT_EQ(buttons[4]->text(), QStringLiteral("Documents"));
    EXPECT_TRUE(buttons[1]->text().isEmpty());
    EXPECT_EQ(bar->columnWidth(1), 6);
    EXPECT_EQ(bar->cellWidget(0, 2), buttons[2]);
    EXPECT_TRUE(styledAs(*buttons[2], "component.button_path_name_button"));
    EXPECT_TRUE(styledAs(*buttons[1], "component.button_path_arrow"));

    QSignalSpy spy(bar.get(), &VaneButtonPath::sigUpdatePath);
    QTest::mouseClick(buttons[2], Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    // The announced path has no leading slash, and it ends at the clicked folder.
    EXPECT_EQ(spy[0][0].toString(), QStringLiteral("Users/ann"));
    // The bar waits for its owner to hand the new path back.
    EXPECT_EQ(bar->columnCount(), 5);
    bar->slotUpdatePath(spy[0][0].toString());
    // "Users/ann" gives two names and one arrow.
    EXPECT_EQ(bar->columnCount(), 3);
}

TEST_F(ButtonPathTest, AmpersandsShowAndComeBackUnchanged) {
    // "R&D" is shown as "R&&D" so that the ampersand is literal; "a&&b" is handed back from
    // getPath unchanged.
    bar->refresh(QStringLiteral("/Shared/R&D/a&&b"));
    const QList<QPushButton *> &buttons = bar->buttons();
    ASSERT_EQ(buttons.size(), 5);
    EXPECT_EQ(buttons[2]->text(), QStringLiteral("R&&D"));
    EXPECT_EQ(bar->getPath(2), QStringLiteral("Shared/R&D"));
    EXPECT_EQ(bar->getPath(4), QStringLiteral("Shared/R&D/a&&b"));
    // Its width is that of the raw name plus 16, as a plain push button measures it.
    const int expected = QPushButton().fontMetrics().horizontalAdvance(QStringLiteral("R&D")) + 16;
    EXPECT_EQ(buttons[2]->width(), expected);
    EXPECT_EQ(bar->columnWidth(2), expected);
    // The button's text shows a literal ampersand, not a mnemonic.
    EXPECT_EQ(QKeySequence::mnemonic(buttons[2]->text()), QKeySequence());
}

TEST_F(ButtonPathTest, GetPathChecksItsIndex) {
    bar->refresh(QStringLiteral("/Users/ann"));
    // An arrow index gives the path through the folder before it, with a trailing slash. The
    // indexes -1, 3 and 1000 lie outside the three columns and give an empty string.
    EXPECT_EQ(bar->getPath(-1), QString());
    EXPECT_EQ(bar->getPath(1), QStringLiteral("Users/"));
    EXPECT_EQ(bar->getPath(3), QString());
    EXPECT_EQ(bar->getPath(1000), QString());
}

TEST_F(ButtonPathTest, OverflowsOnlyWhenWiderThanTheVisibleArea) {
    const QString path = QStringLiteral("/Users/ann/Documents/Projects");
    bar->refresh(path);
    const int total = rowWidth();
    ASSERT_GT(total, 100);

    // A visible area exactly as wide as the row does not overflow.
    setVisibleWidth(total);
    bar->refresh(path);
    EXPECT_FALSE(bar->changeFolderButton()->isVisible());
    EXPECT_TRUE(menuTexts().isEmpty());

    // One pixel narrower overflows. The scroll bar then moves to its end, so the last folder stays
    // in view.
    setVisibleWidth(total - 1);
    bar->refresh(path);
    EXPECT_TRUE(bar->changeFolderButton()->isVisible());
    EXPECT_GT(bar->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(bar->horizontalScrollBar()->value(), bar->horizontalScrollBar()->maximum());
    // An overflow smaller than the first folder lists just that folder.
    EXPECT_EQ(menuTexts(), QStringList{QStringLiteral("Users")});
}

TEST_F(ButtonPathTest, MenuListsTheHiddenFoldersAndTheFirstPartlyShownOne) {
    const QString path = QStringLiteral("/Users/ann/Documents/Projects");
    bar->refresh(path);
    const int total = rowWidth();
    // Hide Users, its arrow and one pixel of ann.
    setVisibleWidth(total - bar->columnWidth(0) - bar->columnWidth(1) - 1);
    bar->refresh(path);
    EXPECT_EQ(menuTexts(), (QStringList{QStringLiteral("Users"), QStringLiteral("ann")}));
    // Refreshing again does not pile up entries.
    bar->refresh(path);
    EXPECT_EQ(menuTexts().size(), 2);
}

TEST_F(ButtonPathTest, AMenuEntryAnnouncesWhatItsButtonWould) {
    const QString path = QStringLiteral("/R&D/ann/Documents/Projects/Archive");
    bar->refresh(path);
    // 60 pixels is narrower than these five names, so at least the first two folders land in the
    // menu.
    setVisibleWidth(60);
    bar->refresh(path);
    QList<QAction *> entries = bar->changeFolderButton()->menu()->actions();
    ASSERT_GE(entries.size(), 2);
    QSignalSpy spy(bar.get(), &VaneButtonPath::sigUpdatePath);
    // Menu entry i and button 2*i (the i-th folder, skipping arrow columns) are used in turn. The
    // spy thus records the entry and then the button for each folder, and each pair must match.
    for (int i = 0; i < 2; ++i) {
        entries[i]->trigger();
        // The bar rebuilds only on slotUpdatePath, so the button list stays valid between the two
        // signals.
        bar->buttons()[2 * i]->click();
    }
    ASSERT_EQ(spy.count(), 4);
    EXPECT_EQ(spy[0][0].toString(), QStringLiteral("R&D"));
    EXPECT_EQ(spy[1][0].toString(), QStringLiteral("R&D"));
    EXPECT_EQ(spy[2][0].toString(), QStringLiteral("R&D/ann"));
    EXPECT_EQ(spy[3][0].toString(), QStringLiteral("R&D/ann"));
}

} // namespace
