/*
 * Tests the about window: its texts, where its legal links open with and without the system
 * browser, and which keys close it. The fixture loads the string table once per suite and pins the
 * display scale at 1.0. After each test it resets the window and browser settings and drops the
 * https URL handler, so no test's settings or handler carry into the next test.
 */
#include "testing/support/gui/loopback_http_server.h"
#include "ui-agent/about/about_window.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/window_settings.h"
#include "widgets/browser_settings.h"
#include "widgets/browser_window.h"
#include "widgets/dpi_info.h"
#include "widgets/html_text_browser.h"
#include "widgets/link_label.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QTest>
#include <QTextBrowser>

namespace {

class AboutWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
    void SetUp() override { DPIinfo::getInstance().overrideForTest(1.0, 1.0); }
    void TearDown() override {
        WindowSettings::reset();
        BrowserSettings::reset();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
};

TEST_F(AboutWindowTest, ShowsTheVersionAndOpensTheLegalPageInTheSystemBrowser) {
    // Whatever the system's browser would be given arrives here instead.
    QTextBrowser systemBrowser;
    // Every https URL that QDesktopServices would open goes to systemBrowser's setSource slot
    // instead, so a click can be checked without starting a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &systemBrowser, "setSource");
    // With true, the window makes no in-app browser, as the last two checks of this test confirm.
    AboutWindow window(true);
    EXPECT_EQ(window.versionLabel()->text(), QStringLiteral("Version: 2.6.2-3081"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Norvane Halcyra Agent"));
    EXPECT_EQ(window.termsLink()->text(), QStringLiteral("Terms of Service"));
    EXPECT_EQ(window.privacyLink()->text(), QStringLiteral("Privacy Statement"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(window.termsLink(), Qt::LeftButton);
    EXPECT_EQ(systemBrowser.source().scheme(), QStringLiteral("https"));
    // The host is compared with the configured legal site, so the test follows whatever site the
    // settings hold.
    EXPECT_EQ(systemBrowser.source().host(), WindowSettings::legalSiteAddress().host());
    EXPECT_EQ(systemBrowser.source().path(), QStringLiteral("/company/legal"));
    QTest::mouseClick(window.privacyLink(), Qt::LeftButton);
    EXPECT_EQ(systemBrowser.source().path(), QStringLiteral("/company/legal/privacy"));
    EXPECT_EQ(window.nativeBrowser(), nullptr);
    EXPECT_TRUE(window.findChildren<BrowserWindow *>().isEmpty());
}

TEST_F(AboutWindowTest, WithoutTheSystemBrowserTheLinkLoadsIntoTheInAppBrowser) {
    // A local HTTP server stands in for the legal site; setLegalSiteAddress points the links at
    // it.
    vanegui::LoopbackHttpServer site;
    ASSERT_TRUE(site.isListening());
    vanegui::LoopbackHttpServer::Page privacy;
    privacy.body = "<html><body><h1>Privacy</h1><p>We keep little.</p></body></html>";
    site.setPage(QStringLiteral("/company/legal/privacy"), privacy);
    WindowSettings::setLegalSiteAddress(site.origin());

    QWidget owner;
    AboutWindow window(false, &owner);
    BrowserWindow *browser = window.nativeBrowser();
    ASSERT_NE(browser, nullptr);
    // The in-app browser belongs to the owner widget, not to the about window.
    EXPECT_EQ(browser->parentWidget(), &owner);
    EXPECT_FALSE(browser->isVisible());
    // The minimum and maximum sizes are equal, so the browser is fixed at 960 by 720.
    EXPECT_EQ(browser->minimumSize(), QSize(960, 720));
    EXPECT_EQ(browser->maximumSize(), QSize(960, 720));
    owner.show();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(window.privacyLink(), Qt::LeftButton);
    EXPECT_TRUE(browser->isVisible());
    EXPECT_EQ(browser->url().path(), QStringLiteral("/company/legal/privacy"));
    // Loading is asynchronous, so the test waits up to 5000 ms for the page text to appear.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return browser->textView()->toPlainText().contains(QLatin1String("We keep little."));
        },
        5000));
    // The page was fetched exactly once.
    EXPECT_EQ(site.requests(), QStringList{QStringLiteral("/company/legal/privacy")});
}

TEST_F(AboutWindowTest, EscapeClosesAndOtherKeysDoNothing) {
    AboutWindow window(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The A and Return keys must leave the window open; only Escape hides it.
    QTest::keyClick(&window, Qt::Key_A);
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(window.isVisible());
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

} // namespace
