/*
 * Tests the sheet widgets shown over a window: the base sheet with its shadow, the mask under it,
 * message and input sheets, the message helper functions, and the focus-list helpers they use.
 * SheetTest pins the scale factor to 1 and installs the captions the sheets read. It also shows
 * and activates a KeyWindow, so keys sent to that window show whether a sheet took them. Modal
 * runs are driven by whenShown hooks, which act once a sheet is up, while exec blocks. guard ends
 * any sheet nothing answered.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/accessible_filter.h"
#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/message_label.h"
#include "widgets/tests/ui_fixture.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"

#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A window that records the keys that reach its own handler.
class KeyWindow : public QWidget {
public:
    KeyWindow() { resize(600, 400); }
    // The window's own handler appends here, so an empty list means every key was taken before
    // reaching the window.
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent *event) override { keys << event->key(); }
};

class ConcreteSheet : public VaneSheet {
public:
    using VaneSheet::VaneSheet;
    // Gives VaneSheet a showSheet that only shows it, so the base can be built and painted alone.
    void showSheet() override { show(); }
};

// Ends a sheet that no test action answered, so a fault cannot leave the
// test waiting in the sheet's loop (its close refusal outlives the harness's
// own time-out, which only closes windows).
template <class Sheet> void guard(Sheet *sheet, int ms = 5000) {
    // QPointer turns null if the sheet is destroyed before the timer fires, so a finished test is
    // left alone. qApp as context keeps the timer alive regardless.
    QPointer<Sheet> target(sheet);
    QTimer::singleShot(ms, qApp, [target] {
        if (target && target->isVisible()) {
            ADD_FAILURE() << "sheet still open after the time-out";
            target->quit();
        }
    });
}

void press(QWidget *w, Qt::Key key) {
    QTest::keyClick(w, key);
}

class SheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pins the scale factor to 1 so pixel sizes in the tests are unscaled.
        DPIinfo::getInstance().overrideForTest(1.0, 1.0);
        ComponentStrings::getInstance().installStrings(
            {{QStringLiteral("ok"), QStringLiteral("OK")},
             {QStringLiteral("cancel"), QStringLiteral("Cancel")},
             {QStringLiteral("wizard_client_upgrade"), QStringLiteral("Upgrade")}});
        window.show();
        // The window must be active for keys sent to it to reach the sheet's handling.
        QApplication::setActiveWindow(&window);
    }

    // Missing style sections are reported on every build of a sheet.
    vanegui::MessageCapture quiet;
    // Declared after quiet, so it is built after the capture and destroyed before it.
    KeyWindow window;
};

// ---- keyboard focus helpers ----

TEST(AccessibleList, WalksVisibleWidgetsParentsFirstByFocusLevel) {
    QWidget root;
    auto *label = new QLabel(QStringLiteral("l"), &root);
    auto *box = new QWidget(&root);
    box->setFocusPolicy(Qt::NoFocus);
    auto *edit = new QLineEdit(box);
    auto *button = new QPushButton(&root);
    button->setFocusPolicy(Qt::StrongFocus);
    auto *hidden = new QWidget(&root);
    auto *underHidden = new QLineEdit(hidden);
    root.show();
    hidden->hide();

    using List = QList<QWidget *>;
    // The default filter keeps every visible widget in parent-first order. A hidden container
    // drops its whole subtree.
    EXPECT_EQ(accessibleList(&root, AccessibleFilter()), (List{&root, label, box, edit, button}))
        << "level 0 takes every visible widget; a hidden container hides its subtree";
    // With TabFocus, the label and box (no focus) and the excluded root go, but the box's line
    // edit stays.
    EXPECT_EQ(accessibleList(&root, AccessibleFilter({&root}, Qt::TabFocus)), (List{edit, button}))
        << "the root filtered out, its qualifying children kept";
    EXPECT_EQ(accessibleList(&root, AccessibleFilter({&root, edit}, Qt::StrongFocus)),
              (List{button}));
    // Passing only an exclusion list here yields the same pair as the TabFocus filter.
    EXPECT_EQ(accessibleList(&root, List{&root}), (List{edit, button}));
    EXPECT_TRUE(accessibleList(hidden, AccessibleFilter()).isEmpty());
    EXPECT_TRUE(accessibleList(nullptr, AccessibleFilter()).isEmpty());
    EXPECT_FALSE(accessibleList(&root, AccessibleFilter()).contains(underHidden));

    // Sets the given policy on each listed widget.
    adjustFocusPolicy(Qt::ClickFocus, {label, edit});
    EXPECT_EQ(label->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(edit->focusPolicy(), Qt::ClickFocus);
}

// ---- sheet base and mask ----

TEST(VaneSheet, PaintsTheShadowPiecesAroundAWhitePanel) {
    UiFolders folders;
    const struct {
        const char *name;
        QColor colour;
    } pieces[] = {{"bg_tutorial_lt", Qt::red},    {"bg_tutorial_rt", Qt::green},
                  {"bg_tutorial_lb", Qt::blue},   {"bg_tutorial_rb", Qt::cyan},
                  {"bg_tutorial_l", Qt::magenta}, {"bg_tutorial_r", Qt::yellow},
                  {"bg_tutorial_t", Qt::darkRed}, {"bg_tutorial_b", Qt::darkGreen}};
    QStringList names;
    for (const auto &piece : pieces) {
        names << QString::fromLatin1(piece.name);
        // Each shadow piece is a solid 8 × 8 image of its own colour, so a grabbed pixel shows
        // which piece drew there.
        folders.writeImage(QString::fromLatin1(piece.name), QSize(8, 8), piece.colour);
    }
    folders.writeCatalogue(names);
    folders.registerPaths();
    DPIinfo::getInstance().overrideForTest(1.0, 1.0);
    ImageManager::getInstance().initialize(ImageManager::LoadAll);

    ConcreteSheet sheet(nullptr);
    // At factor 1 the shadow margin is 22, and it also forms the contents margins on all sides.
    EXPECT_EQ(sheet.shadowMargin(), 22);
    EXPECT_EQ(sheet.contentsMargins(), QMargins(22, 22, 22, 22));
    sheet.resize(400, 300);
    const QImage image = sheet.grab().toImage();
    ASSERT_EQ(image.size(), QSize(400, 300));

    // On 400 × 300 the corners are 22 × 22, the side edges span 300 - 44 = 256, the top and bottom
    // span 400 - 44 = 356, and the panel inside is white.
    const struct {
        QRect area;
        QColor colour;
    } expected[] = {
        {QRect(0, 0, 22, 22), Qt::red},       {QRect(378, 0, 22, 22), Qt::green},
        {QRect(0, 278, 22, 22), Qt::blue},    {QRect(378, 278, 22, 22), Qt::cyan},
        {QRect(0, 22, 22, 256), Qt::magenta}, {QRect(378, 22, 22, 256), Qt::yellow},
        {QRect(22, 0, 356, 22), Qt::darkRed}, {QRect(22, 278, 356, 22), Qt::darkGreen},
        {QRect(22, 22, 356, 256), Qt::white},
    };
    for (const auto &e : expected) {
        const QRect r = e.area;
        // QRect's right and bottom are inclusive, so these five points all lie inside the piece.
        for (QPoint p : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight(), r.center()}) {
            EXPECT_EQ(image.pixelColor(p), e.colour)
                << "at " << p.x() << "," << p.y() << " of piece at " << r.x() << "," << r.y();
        }
    }

    DPIinfo::getInstance().overrideForTest(4.0 / 3.0, 1.0);
    // 22 × 4/3 ≈ 29.3, which is expected as 29.
    EXPECT_EQ(ConcreteSheet(nullptr).shadowMargin(), 29);
}

TEST(VaneMask, CoversTheWindowFollowsItsSizeAndTheSheetsVisibility) {
    QWidget window;
    window.resize(500, 350);
    window.show();
    auto *sheet = new ConcreteSheet(&window);
    sheet->hide();
    // createMask returns the sheet it was given and reparents it under a new VaneMask child of the
    // window.
    EXPECT_EQ(VaneMask::createMask(sheet, &window), sheet) << "the sheet, not the mask";
    auto *mask = qobject_cast<VaneMask *>(sheet->parentWidget());
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->parentWidget(), &window);
    EXPECT_EQ(mask->size(), QSize(500, 350));
    // The mask fills the window with black at alpha 20.
    EXPECT_EQ(mask->palette().color(QPalette::Window), QColor(0, 0, 0, 20));
    EXPECT_FALSE(mask->isVisible());

    sheet->show();
    EXPECT_TRUE(mask->isVisible());
    // The mask follows the window's size and the sheet's visibility.
    window.resize(720, 410);
    EXPECT_EQ(mask->size(), QSize(720, 410));
    sheet->hide();
    EXPECT_FALSE(mask->isVisible());
    sheet->show();
    EXPECT_TRUE(mask->isVisible());

    // A null sheet or a null window yields nullptr.
    EXPECT_EQ(VaneMask::createMask(nullptr, &window), nullptr);
    ConcreteSheet orphan(nullptr);
    EXPECT_EQ(VaneMask::createMask(&orphan, nullptr), nullptr);
    // A widget whose window was never shown has no native handle: no effect.
    QWidget unshown;
    SHAPISetCloseButtonOfWindowEnable(&unshown, false, nullptr);
    // The call must not create a native handle for the widget.
    EXPECT_EQ(unshown.windowHandle(), nullptr);
}

// ---- message sheet ----

TEST_F(SheetTest, ReturnConfirmsAnInformationSheetAndEscapeIsSwallowed) {
    VaneMessageSheet sheet(VaneMessageSheet::Information, QStringLiteral("Done"), &window);
    guard(&sheet);
    bool stillOpenAfterEscape = false;
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) {
        press(&window, Qt::Key_Escape);
        // Escape leaves the information sheet open, and A is ignored.
        stillOpenAfterEscape = s->isVisible();
        press(&window, Qt::Key_A);
        press(&window, Qt::Key_Return);
    });
    // Return confirms with 1024, the value of QMessageBox::Ok.
    EXPECT_EQ(sheet.exec(), 1024);
    EXPECT_TRUE(stillOpenAfterEscape);
    EXPECT_TRUE(window.keys.isEmpty()) << "every key on the window is taken by the sheet";
    // An information sheet has only an Ok button, captioned from the installed strings.
    EXPECT_EQ(sheet.button(QMessageBox::Discard), nullptr);
    EXPECT_EQ(sheet.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
    EXPECT_FALSE(sheet.isVisible());
    press(&window, Qt::Key_A);
    // After the sheet is done, keys reach the window again.
    EXPECT_EQ(window.keys, QList<int>{Qt::Key_A}) << "the filter is gone after done";
}

TEST_F(SheetTest, QuestionSheetAnswersWithOkOrDiscard) {
    // Discard and Escape give 8388608, the value of QMessageBox::Discard. Space and Enter give
    // Ok's 1024. quit gives 0.
    const struct {
        std::function<void(VaneMessageSheet *)> answer;
        int expected;
    } cases[] = {
        {[](VaneMessageSheet *s) { s->button(QMessageBox::Discard)->click(); }, 8388608},
        {[this](VaneMessageSheet *) { press(&window, Qt::Key_Escape); }, 8388608},
        {[this](VaneMessageSheet *) { press(&window, Qt::Key_Space); }, 1024},
        {[this](VaneMessageSheet *) { press(&window, Qt::Key_Enter); }, 1024},
        {[](VaneMessageSheet *s) { s->quit(); }, 0},
    };
    for (const auto &c : cases) {
        VaneMessageSheet sheet(VaneMessageSheet::Question, QStringLiteral("Go on?"), &window);
        guard(&sheet);
        QSignalSpy finished(&sheet, &VaneSheet::finished);
        vanegui::whenShown<VaneMessageSheet>(c.answer);
        EXPECT_EQ(sheet.exec(), c.expected);
        ASSERT_EQ(finished.count(), 1);
        // finished fires exactly once per run and carries the same code exec returns.
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.expected);
    }
}

TEST_F(SheetTest, CaptionsComeFromTheTypeUnlessGiven) {
    // A type picks its default Ok caption (Upgrade takes the installed "Upgrade" string). A given
    // caption replaces only its own button, and an empty one falls back to the default.
    const struct {
        VaneMessageSheet::MessageType type;
        MsgBoxCustomBtnText captions;
        QString ok;
        QString cancel;
    } cases[] = {
        {VaneMessageSheet::Upgrade, {}, QStringLiteral("Upgrade"), QStringLiteral("Cancel")},
        {VaneMessageSheet::Question, {}, QStringLiteral("OK"), QStringLiteral("Cancel")},
        {VaneMessageSheet::Question,
         {QStringLiteral("Go"), QStringLiteral("Stop")},
         QStringLiteral("Go"),
         QStringLiteral("Stop")},
        {VaneMessageSheet::Upgrade,
         {QString(), QStringLiteral("Later")},
         QStringLiteral("Upgrade"),
         QStringLiteral("Later")},
        {VaneMessageSheet::WarningQuestion,
         {QStringLiteral("Go"), QString()},
         QStringLiteral("Go"),
         QStringLiteral("Cancel")},
    };
    for (const auto &c : cases) {
        VaneMessageSheet sheet(c.type, QStringLiteral("t"), c.captions, &window);
        ASSERT_NE(sheet.button(QMessageBox::Ok), nullptr);
        ASSERT_NE(sheet.button(QMessageBox::Discard), nullptr);
        EXPECT_EQ(sheet.button(QMessageBox::Ok)->text(), c.ok);
        EXPECT_EQ(sheet.button(QMessageBox::Discard)->text(), c.cancel);
        EXPECT_TRUE(sheet.button(QMessageBox::Ok)->isDefault());
        // Ok is the default button, 28 high at factor 1.
        EXPECT_EQ(sheet.button(QMessageBox::Ok)->height(), 28);
    }
    VaneMessageSheet processing(VaneMessageSheet::Processing, QStringLiteral("wait"), &window);
    // A processing sheet has no Ok button.
    EXPECT_EQ(processing.button(QMessageBox::Ok), nullptr);
}

// A desktop theme that puts icons on dialog buttons, as some Linux themes do.
class IconTheme : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *data) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) {
            return 1;
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

TEST_F(SheetTest, DialogButtonsShowCaptionsWithoutTheThemesIcons) {
    QStyle *before = QApplication::style();
    const QString beforeName = before->objectName();
    QApplication::setStyle(new IconTheme);
    // The theme must really offer icons, or the checks below would pass without testing anything.
    ASSERT_FALSE(QApplication::style()->standardIcon(QStyle::SP_DialogOkButton).isNull());
    for (VaneMessageSheet::MessageType type :
         {VaneMessageSheet::Question, VaneMessageSheet::Warning}) {
        VaneMessageSheet sheet(type, QStringLiteral("t"), &window);
        for (QMessageBox::StandardButton which : {QMessageBox::Ok, QMessageBox::Discard}) {
            // A warning sheet may lack Discard, so only buttons that exist are checked.
            if (QPushButton *button = sheet.button(which)) {
                EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
            }
        }
    }
    VaneInputSheet input(QStringLiteral("Code"), &window);
    for (QMessageBox::StandardButton which : {QMessageBox::Ok, QMessageBox::Discard}) {
        ASSERT_NE(input.button(which), nullptr);
        EXPECT_TRUE(input.button(which)->icon().isNull())
            << "input sheet: " << input.button(which)->text().toStdString();
    }
    bool boxChecked = false;
    vanegui::whenShown<QMessageBox>([&](QMessageBox *box) {
        for (QAbstractButton *button : box->buttons()) {
            EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
        }
        boxChecked = true;
        box->button(QMessageBox::Ok)->click();
    });
    // Without a parent this shows a plain QMessageBox, which is checked as well.
    showConfirmMsgCustomBtn(QStringLiteral("t"), QStringLiteral("x"), {}, nullptr);
    EXPECT_TRUE(boxChecked);
    // setStyle makes the application own and delete the replaced style, so a fresh one is created
    // by name, or Fusion if the old one had no name.
    QApplication::setStyle(
        QStyleFactory::create(beforeName.isEmpty() ? QStringLiteral("Fusion") : beforeName));
}

// Where a shown sheet's parts lie in its window, and the window's height.
struct SheetPlacement {
    int windowHeight = 0;
    QRect sheet;
    QRect text;
    QRect ok;
};

SheetPlacement placementOf(QWidget *sheet, QWidget *okButton) {
    // Rectangles are mapped into the window, so they compare directly with its height.
    QWidget *window = sheet->window();
    const auto inWindow = [window](QWidget *w) {
        return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    };
    // Pending events are processed first, so the layout after growing is the one measured.
    QCoreApplication::processEvents();
    SheetPlacement p;
    p.windowHeight = window->height();
    p.sheet = inWindow(sheet);
    p.text = inWindow(sheet->findChildren<MessageLabel *>().first());
    p.ok = inWindow(okButton);
    return p;
}

// A sheet's text taller than its window: the window grows while the sheet
// is up, so the text ends above the buttons and the whole sheet shows; the
// window has its own height back afterwards. A window high enough is left.
TEST_F(SheetTest, ASheetTallerThanItsWindowGrowsTheWindowUntilItIsDone) {
    const QString refusal = QStringLiteral(
        "You don't have enough permissions to use the backup agent. Contact the system "
        "administrator for assistance. Only an administrator of this Mac can log the agent out "
        "of the backup server, and only while the server can be reached.");
    const struct {
        const char *name;
        double dpi;
        int height;
        bool grows;
        std::function<void(QWidget *)> show;
    } cases[] = {
        {"warning, factor 1", 1.0, 150, true,
         [&](QWidget *w) { showWarningMsg(QString(), refusal, w); }},
        {"warning, factor 2", 2.0, 300, true,
         [&](QWidget *w) { showWarningMsg(QString(), refusal, w); }},
        {"confirmation", 1.0, 150, true,
         [&](QWidget *w) { showConfirmMsg(QString(), refusal, w); }},
        {"warning, high window", 1.0, 700, false,
         [&](QWidget *w) { showWarningMsg(QString(), refusal, w); }},
        {"one-time code", 1.0, 80, true,
         [](QWidget *w) {
             VaneInputSheet sheet(QStringLiteral("Enter the one-time code of your "
                                                 "authenticator app to finish the link."),
                                  w);
             VaneMask::createMask(&sheet, w);
             sheet.exec();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DPIinfo::getInstance().overrideForTest(c.dpi, 1.0);
        QWidget low;
        // setFixedSize pins the minimum and maximum height, which must both come back after the
        // sheet ends.
        low.setFixedSize(static_cast<int>(600 * c.dpi), c.height);
        low.show();
        SheetPlacement shown;
        // Any VaneSheet matches. Its placement is recorded and then Ok is clicked, so the show
        // call returns.
        vanegui::whenShownIf([](QWidget *w) { return dynamic_cast<VaneSheet *>(w) != nullptr; },
                             [&](QWidget *w) {
                                 QPushButton *ok = nullptr;
                                 if (auto *message = dynamic_cast<VaneMessageSheet *>(w)) {
                                     guard(message);
                                     ok = message->button(QMessageBox::Ok);
                                 } else if (auto *input = dynamic_cast<VaneInputSheet *>(w)) {
                                     guard(input);
                                     ok = input->button(QMessageBox::Ok);
                                 }
                                 ASSERT_NE(ok, nullptr);
                                 shown = placementOf(w, ok);
                                 ok->click();
                             });
        c.show(&low);
        // Only windows too low for the sheet grow; the 700-high case must not.
        EXPECT_EQ(shown.windowHeight > c.height, c.grows) << shown.windowHeight;
        EXPECT_LE(shown.text.bottom(), shown.ok.top()) << "the text runs under its button";
        EXPECT_GE(shown.sheet.top(), 0);
        EXPECT_LE(shown.sheet.bottom(), shown.windowHeight - 1) << "the sheet is cut";
        // Height, minimum and maximum are all restored once the sheet is done.
        EXPECT_EQ(low.height(), c.height) << "the window's height is given back";
        EXPECT_EQ(low.minimumHeight(), c.height);
        EXPECT_EQ(low.maximumHeight(), c.height);
    }
}

TEST_F(SheetTest, WidthFollowsTheParentsWidth) {
    // The cases fit a width of parent - 40 × factor, capped at 540 × factor when the parent is
    // wider than that cap and at 480 × factor otherwise. So 541 gives 501, but 540 gives 480.
    const struct {
        double dpi;
        int parentWidth;
        int expected;
    } cases[] = {{1.0, 600, 540},  {1.0, 500, 460}, {1.0, 540, 480}, {1.0, 541, 501},
                 {1.0, 1000, 540}, {1.5, 900, 810}, {1.5, 810, 720}, {1.5, 600, 540}};
    for (const auto &c : cases) {
        DPIinfo::getInstance().overrideForTest(c.dpi, 1.0);
        QWidget parent;
        parent.resize(c.parentWidth, 400);
        VaneMessageSheet sheet(VaneMessageSheet::Information, QStringLiteral("t"), &parent);
        EXPECT_EQ(sheet.width(), c.expected) << c.dpi << " " << c.parentWidth;
    }
}

TEST_F(SheetTest, TextLengthsAreScaledAndTheSecondTextCanBeRemoved) {
    DPIinfo::getInstance().overrideForTest(2.0, 1.0);
    VaneMessageSheet sheet(VaneMessageSheet::Warning,
                           QStringLiteral("<span style='x: 10px'>a</span>"), QStringLiteral("more"),
                           &window);
    const QList<MessageLabel *> labels = sheet.findChildren<MessageLabel *>();
    ASSERT_EQ(labels.size(), 2);
    // At factor 2 the main text gets line-height 48px, inline px lengths double (10 to 20), and
    // the second text gets 40px.
    EXPECT_TRUE(labels[0]->text().contains(QStringLiteral("line-height: 48px")));
    EXPECT_TRUE(labels[0]->text().contains(QStringLiteral("x: 20px")));
    EXPECT_TRUE(labels[1]->text().contains(QStringLiteral("line-height: 40px")));
    const int withSecond = sheet.height();
    sheet.setInformativeText(QString());
    // Deferred deletes are delivered so the removed label no longer counts among the children.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sheet.findChildren<MessageLabel *>().size(), 1);
    EXPECT_LT(sheet.height(), withSecond);
}

TEST_F(SheetTest, WindowCannotBeClosedWhileTheSheetRuns) {
    VaneMessageSheet sheet(VaneMessageSheet::Question, QStringLiteral("t"), &window);
    VaneMask::createMask(&sheet, &window);
    guard(&sheet);
    bool closedDuringSheet = true;
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) {
        // Behind a mask, closing the window is refused while the sheet runs, and the window stays
        // visible.
        closedDuringSheet = window.close();
        EXPECT_TRUE(window.isVisible());
        s->done(1024);
    });
    EXPECT_EQ(sheet.exec(), 1024);
    EXPECT_FALSE(closedDuringSheet);
    // After exec returns, the window closes normally.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(SheetTest, TabStaysInsideTheSheet) {
    auto *outside = new QLineEdit(&window);
    auto *outsideButton = new QPushButton(QStringLiteral("out"), &window);
    outside->show();
    outsideButton->show();
    VaneMessageSheet sheet(VaneMessageSheet::Question, QStringLiteral("t"), &window);
    VaneMask::createMask(&sheet, &window);
    guard(&sheet);
    QList<QWidget *> visited;
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) {
        // Four Tabs then three Backtabs are sent to the window and again to the focused widget.
        // Every focus reached must be inside the sheet and must include both buttons.
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab,
                            Qt::Key_Backtab, Qt::Key_Backtab}) {
            press(&window, key);
            visited << window.focusWidget();
            // Tab on the focused widget itself, as a real key press arrives.
            if (QWidget *f = window.focusWidget()) {
                press(f, key);
                visited << window.focusWidget();
            }
        }
        s->done(0);
    });
    sheet.exec();
    ASSERT_FALSE(visited.isEmpty());
    for (QWidget *w : visited) {
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(sheet.isAncestorOf(w)) << w->metaObject()->className();
    }
    EXPECT_TRUE(visited.contains(sheet.button(QMessageBox::Ok)));
    EXPECT_TRUE(visited.contains(sheet.button(QMessageBox::Discard)));
}

TEST_F(SheetTest, MessageFunctionsShowAMaskedSheetOverTheWindow) {
    auto *child = new QWidget(&window);
    child->show();
    bool masked = false;
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) {
        auto *mask = qobject_cast<VaneMask *>(s->parentWidget());
        // Given a child widget, the helper puts its masked sheet on the child's window.
        masked = mask != nullptr && mask->parentWidget() == &window && mask->isVisible();
        s->button(QMessageBox::Discard)->click();
    });
    // The Discard click gives 8388608 back through the helper.
    EXPECT_EQ(showConfirmMsg(QStringLiteral("title"), QStringLiteral("sure?"), child), 8388608);
    EXPECT_TRUE(masked);
    // No sheet is left under the window after the helper returns.
    EXPECT_TRUE(window.findChildren<VaneMessageSheet *>().isEmpty());

    vanegui::whenShown<VaneMessageSheet>(
        [&](VaneMessageSheet *) { press(&window, Qt::Key_Return); });
    showInfoMsg(QStringLiteral("title"), QStringLiteral("fine"), &window);
}

TEST_F(SheetTest, WithoutAParentAMessageBoxAnswersWithCancelOrOk) {
    // 4194304 is the value of QMessageBox::Cancel. With no parent, Cancel replaces the sheet's
    // Discard.
    const struct {
        QMessageBox::StandardButton pressed;
        int expected;
    } cases[] = {{QMessageBox::Cancel, 4194304}, {QMessageBox::Ok, 1024}};
    for (const auto &c : cases) {
        QString okCaption;
        QString cancelCaption;
        vanegui::whenShown<QMessageBox>([&](QMessageBox *box) {
            okCaption = box->button(QMessageBox::Ok)->text();
            cancelCaption = box->button(QMessageBox::Cancel)->text();
            box->button(c.pressed)->click();
        });
        EXPECT_EQ(showConfirmMsgCustomBtn(QStringLiteral("t"), QStringLiteral("x"),
                                          {QStringLiteral("Go"), QString()}, nullptr),
                  c.expected);
        EXPECT_EQ(okCaption, QStringLiteral("Go"));
        // The empty cancel caption falls back to the installed "Cancel".
        EXPECT_EQ(cancelCaption, QStringLiteral("Cancel"));
    }
}

// ---- input sheet ----

TEST_F(SheetTest, InputSheetReturnsTheTypedCodeOnReturnAndKeepsItOnEscape) {
    VaneInputSheet sheet(QStringLiteral("Code:"), &window);
    VaneMask::createMask(&sheet, &window);
    guard(&sheet);
    vanegui::whenShown<VaneInputSheet>([&](VaneInputSheet *s) {
        QTest::keyClicks(s->getLineEdit(), QStringLiteral("123456"));
        QTest::keyClick(s->getLineEdit(), Qt::Key_Return);
    });
    EXPECT_EQ(sheet.exec(), 1024);
    // Return in the line edit confirms with 1024, and the typed text is kept.
    EXPECT_EQ(sheet.getContent(), QStringLiteral("123456"));

    // The earlier timer was armed for the first run, so the second run gets its own guard.
    guard(&sheet);
    bool closed = true;
    vanegui::whenShown<VaneInputSheet>([&](VaneInputSheet *s) {
        closed = window.close();
        QTest::keyClick(s->getLineEdit(), Qt::Key_Escape);
    });
    // Escape cancels the input sheet with 8388608, unlike the information sheet, which ignores it.
    // The content from the first run survives.
    EXPECT_EQ(sheet.exec(), 8388608);
    EXPECT_FALSE(closed) << "the window stays while the sheet runs";
    EXPECT_EQ(sheet.getContent(), QStringLiteral("123456"));
    EXPECT_EQ(sheet.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
    EXPECT_EQ(sheet.button(QMessageBox::Discard)->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(window.close());
}

TEST_F(SheetTest, InputSheetWidthFollowsTheParentsWidth) {
    // The cases fit min(parent - 40 × factor, 480 × factor): 519 gives 479, and 1200 at factor 2
    // gives 960.
    const struct {
        double dpi;
        int parentWidth;
        int expected;
    } cases[] = {{1.0, 600, 480}, {1.0, 500, 460},  {1.0, 520, 480},
                 {1.0, 519, 479}, {2.0, 1000, 920}, {2.0, 1200, 960}};
    for (const auto &c : cases) {
        DPIinfo::getInstance().overrideForTest(c.dpi, 1.0);
        QWidget parent;
        parent.resize(c.parentWidth, 400);
        VaneInputSheet sheet(QStringLiteral("p"), &parent);
        EXPECT_EQ(sheet.width(), c.expected) << c.dpi << " " << c.parentWidth;
        // The line edit is 28 high, scaled by the factor.
        EXPECT_EQ(sheet.getLineEdit()->height(), static_cast<int>(28 * c.dpi));
    }
}

} // namespace
