/*
 * Exercises PrivilegeWizard through its public calls: the fixture's make builds a hidden wizard,
 * tells it which privilege checks passed and whether the login-user flag is set, then shows the
 * first page. Each test then inspects the page list, position, footer button and child labels. The
 * page list follows the failed checks in a fixed order, and the integer code given to the
 * constructor picks pictures, step counts and footer-button behaviour per page. QSignalSpy counts
 * signals on the GlobalConnecter singleton to see which requests the wizard sends. ShutDownTest
 * adds a temporary root, an environment override and a fake osascript so the shut-down button can
 * be observed without running the real tool.
 */
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/window_settings.h"
#include "ui-agent/privilege-wizard/full_disk_access_widget.h"
#include "ui-agent/privilege-wizard/kernel_extension_widget.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/privilege-wizard/secure_level_widget.h"
#include "ui-agent/privilege-wizard/secure_token_widget.h"
#include "ui-agent/tests/input_form_fixture.h"

#include <QLabel>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <chrono>
#include <memory>

namespace inputform {
namespace {

using Page = PrivilegeWizard::PageType;

class PrivilegeWizardTest : public InputFormTest {
protected:
    // The order of calls matters: setPages must run before showFirstPage, because the tests expect
    // position 0 and the first failed check's page straight afterwards. A true argument means the
    // check passed, so its page is left out: in "only the token", token is false and the rest
    // true, which yields just SecureTokenPage.
    std::unique_ptr<PrivilegeWizard> make(int code, bool token, bool fda, bool level, bool kext,
                                          bool loginUserMay = false) {
        auto wizard = std::make_unique<PrivilegeWizard>(code, nullptr);
        wizard->hide();
        wizard->setPages(token, fda, level, kext);
        wizard->setLoginUserFileFault(loginUserMay);
        wizard->showFirstPage();
        return wizard;
    }
    // Uses isHidden rather than isVisible, so the button's own state is reported even while the
    // wizard window itself is hidden.
    static bool buttonShown(PrivilegeWizard *w) { return !w->footerButton()->isHidden(); }
    // A child of type Page must exist, because the result of findChild is dereferenced directly;
    // only labels named "illustration" count, and the result is their "image" property.
    template <class Page> static QStringList imagesOn(PrivilegeWizard *w) {
        QStringList names;
        for (QLabel *l : w->findChild<Page *>()->template findChildren<QLabel *>()) {
            if (l->objectName() == QLatin1String("illustration")) {
                names << l->property("image").toString();
            }
        }
        return names;
    }
    // Counts labels named "step"; in the generation cases, code 4 yields 2 such labels per page
    // where codes 1 and 2 yield 3.
    template <class Page> static int stepsOn(PrivilegeWizard *w) {
        int steps = 0;
        for (QLabel *l : w->findChild<Page *>()->template findChildren<QLabel *>()) {
            steps += l->objectName() == QLatin1String("step") ? 1 : 0;
        }
        return steps;
    }
    // Compares with contains rather than equality, so the string-table entry may sit inside a
    // longer rich-text label.
    template <class Page> static bool showsText(PrivilegeWizard *w, int row) {
        for (QLabel *l : w->findChild<Page *>()->template findChildren<QLabel *>()) {
            if (l->text().contains(StrTable::LoadStr(row))) {
                return true;
            }
        }
        return false;
    }
};

// The "all missing" case fixes the page order as full disk access, security level, kernel
// extension, token, even though make takes the token flag first. The footer caption follows the
// first page: entry 14 when it is full disk access, entry 18 when it is security level. When the
// token page is the only page, the button is hidden.
TEST_F(PrivilegeWizardTest, FailedChecksBecomePagesInAFixedOrderStartingWithTheFirst) {
    const struct {
        const char *name;
        bool token, fda, level, kext;
        QList<Page> pages;
        bool buttonShown;
        QString buttonText;
    } cases[] = {
        {"all missing", false, false, false, false,
         {Page::FullDiskAccessPage, Page::SecureLevelPage, Page::KernelExtensionPage,
          Page::SecureTokenPage},
         true, StrTable::LoadStr(14)},
        {"only the token", false, true, true, true, {Page::SecureTokenPage}, false, {}},
        {"security level and token", false, true, false, true,
         {Page::SecureLevelPage, Page::SecureTokenPage}, true, StrTable::LoadStr(18)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses code 2, so only the check flags vary here.
        auto wizard = make(2, c.token, c.fda, c.level, c.kext);
        EXPECT_EQ(wizard->pages(), c.pages);
        EXPECT_EQ(wizard->position(), 0);
        EXPECT_EQ(wizard->currentPageType(), c.pages.first());
        EXPECT_TRUE(wizard->isVisible());
        EXPECT_EQ(buttonShown(wizard.get()), c.buttonShown);
        if (c.buttonShown) {
            EXPECT_EQ(wizard->footerButton()->text(), c.buttonText);
        }
    }
}

// Codes 1 and 2 share the full-disk-access picture, the version text in row 241 and three steps;
// code 4 switches to the "_13" pictures, row 243 and two steps. On the kernel-extension page, the
// line in row 254 appears for codes 2 and 4 but not 1, and only code 1 keeps the footer button
// there.
TEST_F(PrivilegeWizardTest, TheMacOSGenerationChoosesTextsPicturesAndSteps) {
    const struct {
        int code;
        const char *fdaImage;
        int fdaVersionRow;
        const char *kextImage;
        int steps;
        bool restartLine;
        bool kextButton;
    } cases[] = {
        {1, "permission_fda", 241, "permission_kext", 3, false, true},
        {2, "permission_fda", 241, "permission_kext", 3, true, false},
        {4, "permission_fda_13", 243, "permission_kext_13", 2, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Token and security level pass, so the pages are full disk access and then kernel
        // extension, which goNextPage below reaches.
        auto wizard = make(c.code, true, false, true, false);
        EXPECT_EQ(imagesOn<FullDiskAccessWidget>(wizard.get()),
                  QStringList{QString::fromLatin1(c.fdaImage)});
        EXPECT_TRUE(showsText<FullDiskAccessWidget>(wizard.get(), c.fdaVersionRow));
        EXPECT_EQ(stepsOn<FullDiskAccessWidget>(wizard.get()), c.steps);
        EXPECT_EQ(imagesOn<KernelExtensionWidget>(wizard.get()),
                  QStringList{QString::fromLatin1(c.kextImage)});
        EXPECT_EQ(stepsOn<KernelExtensionWidget>(wizard.get()), c.steps);
        EXPECT_EQ(showsText<KernelExtensionWidget>(wizard.get(), 254), c.restartLine);

        wizard->goNextPage();
        EXPECT_EQ(wizard->currentPageType(), Page::KernelExtensionPage);
        EXPECT_EQ(buttonShown(wizard.get()), c.kextButton);
    }
}

// Every line of the steps is shown, none cut at the label's edge; the lock
// and the step numbers are the product's own pictures, not a font's glyphs.
TEST_F(PrivilegeWizardTest, StepTextsShowWholeAndTheLockIsAPicture) {
    // Only the security level fails. The wizard is given a fixed size and shown, and the test
    // waits for exposure, because label heights are only meaningful after a real layout.
    auto wizard = make(4, true, true, false, true);
    wizard->setFixedSize(800, 540);
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard.get()));
    bool found = false;
    for (QLabel *l : wizard->findChild<SecureLevelWidget *>()->findChildren<QLabel *>()) {
        if (l->text() == StrTable::LoadStr(263)) {
            found = true;
            // heightForWidth returns the height the wrapped text needs at the label's current
            // width; a smaller actual height would clip the last lines.
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << "the step is cut";
        }
    }
    EXPECT_TRUE(found);
    // This second wizard is never shown, because the lock check reads label text only; on the
    // full-disk-access page the lock is referenced by its picture name inside the rich text.
    auto fda = make(2, true, false, true, true);
    bool lock = false;
    for (QLabel *l : fda->findChild<FullDiskAccessWidget *>()->findChildren<QLabel *>()) {
        if (l->text().contains(QStringLiteral("icn_lock"))) {
            lock = true;
            // The label holding the picture must not also carry the UTF-8 character spelled out
            // here.
            EXPECT_FALSE(l->text().contains(QString::fromUtf8("\xF0\x9F\x94\x92")));
        }
    }
    EXPECT_TRUE(lock);
}

// On the full-disk-access page, each footer click emits sigCheckFullDiskAccess and leaves the
// wizard where it is: two clicks give two signals, and the position stays 0.
TEST_F(PrivilegeWizardTest, ContinueOnFullDiskAccessAsksTheCoreAndStays) {
    QSignalSpy checks(GlobalConnecter::getInstance(), &GlobalConnecter::sigCheckFullDiskAccess);
    auto wizard = make(4, false, false, false, false);
    wizard->footerButton()->click();
    wizard->footerButton()->click();
    EXPECT_EQ(checks.count(), 2);
    EXPECT_EQ(wizard->currentPageType(), Page::FullDiskAccessPage);
    EXPECT_EQ(wizard->position(), 0);
}

TEST_F(PrivilegeWizardTest, TheLastPageEndsTheWizardWithOneRequestPerCall) {
    QSignalSpy skip(GlobalConnecter::getInstance(), &GlobalConnecter::sigGetConnectionInfoSkipTest);
    QSignalSpy token(GlobalConnecter::getInstance(), &GlobalConnecter::sigCreateSecureToken);
    // Code 1 with kernel extension and token failing gives two pages, and the login-user flag is
    // true, so it should reach the token page's request.
    auto wizard = make(1, false, true, true, false, true);
    // macOS 10.x: the approved extension needs no restart, so Continue goes on.
    wizard->footerButton()->click();
    EXPECT_EQ(wizard->currentPageType(), Page::SecureTokenPage);
    EXPECT_EQ(skip.count(), 0);

    // The token page's "configure" button emits sigCreateSecureToken once, with the login-user
    // flag as its first argument.
    wizard->findChild<VaneButton *>(QStringLiteral("configure"))->click();
    ASSERT_EQ(token.count(), 1);
    EXPECT_TRUE(token.first().at(0).toBool()) << "the login-user flag reaches the page";

    // Stepping past the last page emits sigGetConnectionInfoSkipTest and hides the wizard; a
    // second call emits again and leaves the position at the last index, 1.
    wizard->goNextPage();
    EXPECT_EQ(skip.count(), 1);
    EXPECT_FALSE(wizard->isVisible());
    wizard->goNextPage();
    EXPECT_EQ(skip.count(), 2);
    EXPECT_EQ(wizard->position(), 1);
}

// 7 is cast into PageType outside the listed pages; showPageByType logs the numeric value and
// keeps the current page.
TEST_F(PrivilegeWizardTest, AnUnknownPageTypeIsLoggedAndChangesNothing) {
    vanetest::LogCapture log;
    auto wizard = make(2, true, false, true, true);
    wizard->showPageByType(static_cast<Page>(7));
    EXPECT_EQ(wizard->currentPageType(), Page::FullDiskAccessPage);
    EXPECT_NE(log.text().find("incorrect type for showPageByType: (7)"), std::string::npos)
        << log.text();
}

// Members are built in declaration order: the temporary directory exists before the environment
// variable points at it, and the fake osascript is placed under it. TearDown resets WindowSettings
// so an osascript path set by one test cannot carry over to the next.
class ShutDownTest : public PrivilegeWizardTest {
protected:
    void TearDown() override { WindowSettings::reset(); }

    vanetest::TempDir root;
    vanetest::ScopedEnv sandbox{"HALCYRA_ROOT", root.path()};
    vanetest::FakeTool osascript{root.path(), "/usr/bin/osascript"};
};

TEST_F(ShutDownTest, ShutDownHidesTheWizardAndAsksTheLoginWindow) {
    // Code 4 with only the security level and the extension failing starts on the security-level
    // page, whose footer button shuts down.
    auto wizard = make(4, false, true, false, false);
    ASSERT_EQ(wizard->currentPageType(), Page::SecureLevelPage);
    wizard->footerButton()->click();
    EXPECT_FALSE(wizard->isVisible());
    // The script runs asynchronously after the wizard hides, so the test polls the fake for up to
    // ten seconds before comparing arguments.
    ASSERT_TRUE(vanetest::waitUntil([&] { return !osascript.calls().empty(); },
                                    std::chrono::seconds(10)));
    // Exactly one call is expected, with a "-e" option and a single script line as its only
    // arguments.
    const std::vector<std::vector<std::string>> expected{
        {"-e", "tell application \"loginwindow\" to \xC2\xAB" "event aevtrsdn\xC2\xBB"}};
    EXPECT_EQ(osascript.calls(), expected);
}

TEST_F(ShutDownTest, WhenTheScriptRunnerCannotStartTheWizardStays) {
    vanetest::LogCapture log;
    // Pointing the script runner at a file that does not exist makes the start fail; the wizard
    // then stays visible on the same page and logs "Cannot start".
    WindowSettings::setOsascriptPath(QStringLiteral("/usr/bin/no-such-osascript"));
    auto wizard = make(4, false, true, false, false);
    wizard->footerButton()->click();
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->currentPageType(), Page::SecureLevelPage);
    EXPECT_NE(log.text().find("Cannot start"), std::string::npos) << log.text();
}

} // namespace
} // namespace inputform
