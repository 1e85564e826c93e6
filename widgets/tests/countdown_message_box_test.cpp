/*
 * Tests VaneCountdownMessageBox, whose Ok button counts down in its text and answers the box by
 * itself at zero, and two mouse event filters. The fixture installs the ok and cancel strings so
 * button texts are predictable. Each test shortens the tick to 20 ms with setTickIntervalForTest
 * and registers a whenShown callback before exec. The callback can only act once the box is shown
 * inside exec's own event loop.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/component_strings.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_countdown_message_box.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

namespace {

class CountdownTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The expectations below rely on the ok and cancel keys reading "OK" and "Cancel".
        ComponentStrings::getInstance().installStrings(
            {{QStringLiteral("ok"), QStringLiteral("OK")},
             {QStringLiteral("cancel"), QStringLiteral("Cancel")}});
    }
    static QString okText(VaneCountdownMessageBox &box) {
        return box.button(QMessageBox::Ok)->text();
    }
};

TEST_F(CountdownTest, CountsDownAndAnswersOk) {
    // before is the Ok text right after construction; shown is what the callback sees once the box
    // is up, one less but never below 0.
    struct Case {
        int seconds;
        const char *before;
        const char *shown;
    } cases[] = {{10, "OK(10)", "OK(9)"}, {1, "OK(1)", "OK(0)"}, {0, "OK(0)", "OK(0)"}};
    for (const Case &c : cases) {
        VaneCountdownMessageBox box(c.seconds);
        // Set before exec, so every tick of the count runs at 20 ms.
        box.setTickIntervalForTest(20);
        box.setText(QStringLiteral("Restart now?"));
        EXPECT_EQ(okText(box), QLatin1String(c.before)) << c.seconds;
        EXPECT_EQ(box.button(QMessageBox::Discard)->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Ok));
        EXPECT_TRUE(styledAs(box, "component.info_message_box"));
        EXPECT_TRUE(styledAs(*box.button(QMessageBox::Ok), "component.apply_button"));
        QStringList seen;
        vanegui::whenShown<VaneCountdownMessageBox>([&](VaneCountdownMessageBox *shown) {
            seen << okText(*shown);
            if (c.seconds == 0) {
                // A count of 0 starts no timer, yet exec still returns Ok.
                EXPECT_FALSE(shown->isCounting()) << "no timer for a count of 0";
            }
        });
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(box.exec(), QMessageBox::Ok) << c.seconds;
        // The callback runs exactly once per exec.
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0], QLatin1String(c.shown)) << c.seconds;
        EXPECT_EQ(okText(box), QStringLiteral("OK(0)"));
        // N ticks and the 100 ms press.
        EXPECT_GE(clock.elapsed(), c.seconds * 20 + 100 - 20) << c.seconds;
        EXPECT_FALSE(box.isCounting());
    }
}

TEST_F(CountdownTest, CancelAnswersDiscardAndStopsTheCount) {
    VaneCountdownMessageBox box(3);
    box.setTickIntervalForTest(20);
    vanegui::whenShown<VaneCountdownMessageBox>([](VaneCountdownMessageBox *shown) {
        EXPECT_TRUE(shown->isCounting());
        // Clicked from inside the shown callback, while the count is still running.
        shown->button(QMessageBox::Discard)->click();
    });
    EXPECT_EQ(box.exec(), QMessageBox::Discard);
    EXPECT_FALSE(box.isCounting());
    // A box kept after its answer never presses Ok by itself.
    QTest::qWait(200);
    // 200 ms is ten ticks, more than the three the count had left.
    EXPECT_EQ(box.result(), QMessageBox::Discard);
}

// Calls eventFilter directly on a bare QObject, without installing the filters. MouseReleaseFilter
// swallows only releases, MouseButtonFilter swallows press, release and double-click, and neither
// touches moves or key presses.
TEST(MouseFilters, SwallowOnlyTheirButtonEvents) {
    MouseReleaseFilter release;
    MouseButtonFilter buttons;
    QObject target;
    const QPointF at(1, 1);
    struct Case {
        QEvent::Type type;
        bool releaseSwallows;
        bool buttonSwallows;
    } cases[] = {
        {QEvent::MouseButtonPress, false, true},
        {QEvent::MouseButtonRelease, true, true},
        {QEvent::MouseButtonDblClick, false, true},
        {QEvent::MouseMove, false, false},
    };
    for (const Case &c : cases) {
        QMouseEvent event(c.type, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        EXPECT_EQ(release.eventFilter(&target, &event), c.releaseSwallows) << c.type;
        EXPECT_EQ(buttons.eventFilter(&target, &event), c.buttonSwallows) << c.type;
    }
    QEvent key(QEvent::KeyPress);
    EXPECT_FALSE(release.eventFilter(&target, &key));
    EXPECT_FALSE(buttons.eventFilter(&target, &key));
}

} // namespace
