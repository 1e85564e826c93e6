/*
 * Tests the help and browser windows against loopback HTTP servers. The fixture points
 * BrowserSettings at the server, sets the reply time-out, resets the settings after each test and
 * moves XDG_CACHE_HOME into the test's temporary folder. HelpWindow asks the service for a page in
 * a help language derived from the UI language. With no answer before the time-out, it falls back
 * to a local page under the offline root, keeps earlier text or shows offlineNotice, and after a
 * failed fetch retries when shown. HtmlTextBrowser scans a page's base element and img sources,
 * downloads each image once from the page's own site into a cache folder closed to group and
 * others, and lays the page out again with the images.
 */
#include "testing/support/build_paths.h"
#include "testing/support/gui/loopback_http_server.h"
#include "testing/support/temp_dir.h"
#include "widgets/browser_settings.h"
#include "widgets/browser_window.h"
#include "widgets/help_window.h"
#include "widgets/html_text_browser.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTest>
#include <QTextDocument>

namespace {

// The bytes are compared with what the browser writes into its cache, so the file must hold
// exactly these.
QByteArray pngOf(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Creates missing parent folders first; a failed open returns from this helper only, and the
// caller goes on.
void writeText(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Empty for a missing file, so a file never written compares unequal to any image's bytes.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A server that failed to bind would make every request below fail, so the test stops
        // here.
        ASSERT_TRUE(server.isListening());
        BrowserSettings::setHelpServiceAddress(server.origin());
        // A generous default; the fallback tests lower it.
        BrowserSettings::setReplyTimeoutMs(5000);
    }
    // BrowserSettings is set through static calls, so without the reset the next test would start
    // with these values.
    void TearDown() override { BrowserSettings::reset(); }

    // Nothing exists there until a test writes a page into it.
    QString offlineRoot() const { return QString::fromStdString(dir.file("offline")); }

    // Declared before cache because cache's initializer calls dir.file, and members are built in
    // declaration order.
    vanetest::TempDir dir;
    // The image cache lives in the test's own folder.
    vanetest::ScopedEnv cache{"XDG_CACHE_HOME", dir.file("cache")};
    vanegui::LoopbackHttpServer server;
};

TEST_F(HelpTest, AsksTheServiceForThePageInItsLanguageWithTheItemsInOrder) {
    struct Case {
        const char *ui;
        const char *help;
    };
    // The help language for each UI language: ptb and tha have none of their own and get enu.
    const Case cases[] = {{"deu", "ger"}, {"esn", "spn"}, {"fra", "fre"}, {"ptb", "enu"},
                          {"tha", "enu"}, {"jpn", "jpn"}, {"enu", "enu"}};
    vanegui::LoopbackHttpServer::Page page;
    page.body = "<html><body><p>Online help</p></body></html>";
    // Registered by path; the recorded request includes the query string.
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), page);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ui);
        HelpContext context;
        context.lang = QString::fromLatin1(c.ui);
        context.offlineRoot = offlineRoot();
        context.link = QStringLiteral("backup & restore.html");
        context.section = QStringLiteral("mac_agent");
        context.version = QStringLiteral("2.6");
        // Counted per case, so each window must send exactly one request.
        const int before = server.requests().size();
        HelpWindow window(context);
        EXPECT_EQ(window.helpLanguage(), QString::fromLatin1(c.help));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.textView()->toPlainText().contains(QLatin1String("Online help")); },
            5000));
        ASSERT_EQ(server.requests().size(), before + 1);
        // The query keeps this order of items, and the link is percent-encoded: "backup &
        // restore.html" becomes "backup%20%26%20restore.html", so its & cannot split the query.
        EXPECT_EQ(
            server.requests().last(),
            QStringLiteral("/cgi/knowledgebase/?action=findHelpFile&section=mac_agent&lang=") +
                QString::fromLatin1(c.help) +
                QStringLiteral("&link=backup%20%26%20restore.html"
                               "&unique=norvane_utility_help&version=2.6"));
        // Querying is over once the answer is shown.
        EXPECT_FALSE(window.isQuerying());
    }
}

TEST_F(HelpTest, ASilentServiceGivesTheLocalPageAndItsLateAnswerIsNeverShown) {
    // 200 ms against the 700 ms delay below, so the fallback comes first.
    BrowserSettings::setReplyTimeoutMs(200);
    vanegui::LoopbackHttpServer::Page late;
    late.body = "<html><body><p>Online help</p></body></html>";
    late.delayMs = 700;
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), late);
    writeText(offlineRoot() + QStringLiteral("/enu/page.html"),
              "<html><body><p>Local help</p></body></html>");

    HelpContext context;
    // ptb maps to enu, so the local page is looked up under the enu folder.
    context.lang = QStringLiteral("ptb");
    context.offlineRoot = offlineRoot();
    context.link = QStringLiteral("page.html");
    HelpWindow window(context);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.textView()->toPlainText().contains(QLatin1String("Local help")); },
        3000));
    EXPECT_EQ(window.offlineFolder(), offlineRoot() + QStringLiteral("/enu"));
    // The view resolves the local page's relative resources from that folder alone.
    EXPECT_EQ(window.textView()->searchPaths(),
              QStringList{offlineRoot() + QStringLiteral("/enu")});
    // Past the moment the service would have answered.
    QTest::qWait(1000);
    EXPECT_FALSE(window.textView()->toPlainText().contains(QLatin1String("Online help")));
    EXPECT_TRUE(window.textView()->toPlainText().contains(QLatin1String("Local help")));
}

TEST_F(HelpTest, AMissingLocalPageLeavesTheViewAsItWas) {
    BrowserSettings::setReplyTimeoutMs(100);
    vanegui::LoopbackHttpServer::Page silent;
    // A silent page never answers, so only the time-out ends the fetch.
    silent.silent = true;
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), silent);
    HelpContext context;
    context.lang = QStringLiteral("jpn");
    context.offlineRoot = offlineRoot();
    context.link = QStringLiteral("absent.html");
    HelpWindow window(context);
    window.textView()->setText(QStringLiteral("earlier"));
    // offlineFolder is set once the fallback has run, which marks when the view can be checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.offlineFolder().isEmpty(); }, 3000));
    EXPECT_EQ(window.textView()->toPlainText(), QStringLiteral("earlier"));
}

// Nothing to keep either: the window says why it is empty instead of
// staying blank.
TEST_F(HelpTest, WithNeitherServiceNorLocalPageTheWindowSaysHelpIsNotAvailableOffline) {
    BrowserSettings::setReplyTimeoutMs(100);
    vanegui::LoopbackHttpServer::Page silent;
    silent.silent = true;
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), silent);
    HelpContext context;
    context.lang = QStringLiteral("enu");
    context.offlineRoot = offlineRoot();
    context.link = QStringLiteral("absent.html");
    HelpWindow window(context);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.offlineFolder().isEmpty(); }, 3000));
    EXPECT_EQ(window.textView()->toPlainText(), HelpWindow::offlineNotice());
}

// Keeps a picture of the window for a look at it:
// <build>/screenshots/help-window/<name>.png.
void keepHelpPicture(QWidget &window, const char *name) {
    const QString folder =
        QString::fromStdString(vanetest::buildDir()) + QStringLiteral("/screenshots/help-window");
    QDir().mkpath(folder);
    EXPECT_TRUE(window.grab().save(folder + QLatin1Char('/') + QLatin1String(name) +
                                   QStringLiteral(".png")))
        << name;
}

// The page is fetched once, as the window is built. When that failed, the
// window fetches again each time it is shown, says it is loading meanwhile,
// and says help is not available when the retry fails too; after a page has
// arrived, showing the window fetches nothing more.
TEST_F(HelpTest, ShownAfterAFailedFetchTheWindowFetchesAgainAndSaysItIsLoading) {
    // Long enough for a loaded machine to carry each request to the server.
    BrowserSettings::setReplyTimeoutMs(1000);
    vanegui::LoopbackHttpServer::Page silent;
    silent.silent = true;
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), silent);
    HelpContext context;
    context.lang = QStringLiteral("enu");
    context.offlineRoot = offlineRoot();
    context.link = QStringLiteral("absent.html");
    HelpWindow window(context);
    window.resize(700, 500);
    // Counts requests to the service path only; all three stages use it.
    const auto asked = [&] { return server.countOf(QStringLiteral("/cgi/knowledgebase/")); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.offlineFolder().isEmpty(); }, 3000));
    EXPECT_EQ(window.textView()->toPlainText(), HelpWindow::offlineNotice());
    // Building the window made the only fetch so far.
    EXPECT_EQ(asked(), 1);

    // Opened while offline: asked again, "loading" until the time-out, then
    // the notice again.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isQuerying()) << "showing the window fetched nothing";
    EXPECT_EQ(window.textView()->toPlainText(), HelpWindow::loadingNotice());
    keepHelpPicture(window, "loading");
    // The 1000 ms time-out ends the second fetch; 5000 ms leaves room for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked() == 2 && !window.isQuerying(); }, 5000));
    EXPECT_EQ(window.textView()->toPlainText(), HelpWindow::offlineNotice());
    keepHelpPicture(window, "offline");

    // Back online: opened again, the page arrives.
    vanegui::LoopbackHttpServer::Page page;
    page.body = "<html><body><h2>Halcyra Agent help</h2><p>Online help</p></body></html>";
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), page);
    // Hidden and shown again so the window sees a new show.
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.textView()->toPlainText().contains(QLatin1String("Online help")); },
        3000));
    EXPECT_EQ(asked(), 3);
    keepHelpPicture(window, "after-retry");

    window.hide();
    window.show();
    // Gives any fetch a new show might start time to reach the server.
    QTest::qWait(100);
    EXPECT_FALSE(window.isQuerying());
    EXPECT_EQ(asked(), 3) << "a page that arrived is not fetched again";
}

// A local page is the fallback's to show; a retry does not cover it with
// "loading", and a failed retry shows it again.
TEST_F(HelpTest, ARetryKeepsTheLocalPageInViewWhileItRuns) {
    BrowserSettings::setReplyTimeoutMs(1000);
    vanegui::LoopbackHttpServer::Page silent;
    silent.silent = true;
    server.setPage(QStringLiteral("/cgi/knowledgebase/"), silent);
    writeText(offlineRoot() + QStringLiteral("/enu/page.html"),
              "<html><body><p>Local help</p></body></html>");
    HelpContext context;
    context.lang = QStringLiteral("enu");
    context.offlineRoot = offlineRoot();
    context.link = QStringLiteral("page.html");
    HelpWindow window(context);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.textView()->toPlainText().contains(QLatin1String("Local help")); },
        3000));
    window.show();
    // The retry starts at once on show, yet the local page stays in view.
    EXPECT_TRUE(window.isQuerying());
    EXPECT_TRUE(window.textView()->toPlainText().contains(QLatin1String("Local help")));
    // The retry ends with the second request and its time-out, after which the local page is shown
    // again.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return server.countOf(QStringLiteral("/cgi/knowledgebase/")) == 2 &&
                   !window.isQuerying();
        },
        5000));
    EXPECT_TRUE(window.textView()->toPlainText().contains(QLatin1String("Local help")));
}

TEST_F(HelpTest, ImagesOfABasedPageAreFetchedOnceWrittenToTheCacheAndShown) {
    const QByteArray tall = pngOf(QSize(40, 300), Qt::blue);
    const QByteArray small = pngOf(QSize(20, 20), Qt::red);
    vanegui::LoopbackHttpServer::Page a;
    a.contentType = "image/png";
    a.body = tall;
    // Both images answer 100 ms late, so the page text is laid out before any image arrives.
    a.delayMs = 100;
    vanegui::LoopbackHttpServer::Page b = a;
    b.body = small;
    server.setPage(QStringLiteral("/help/image/a.png"), a);
    // Each image is registered under the plain path and under the path with the ../ segment, so it
    // is served whichever form the request takes.
    server.setPage(QStringLiteral("/help/page/../image/a.png"), a);
    server.setPage(QStringLiteral("/help/image/b.png"), b);
    server.setPage(QStringLiteral("/help/page/../image/b.png"), b);
    vanegui::LoopbackHttpServer::Page page;
    // a.png appears twice, so fetchedA shows that a repeated source is downloaded once.
    page.body = "<html><head><base href=\"" + server.origin().toString().toUtf8() +
                "/help/page/\"></head><body><p>Top</p>"
                "<img src=\"../image/a.png\"><img src=\"../image/b.png\">"
                "<img src=\"../image/a.png\"><p>Bottom</p></body></html>";
    server.setPage(QStringLiteral("/help/page/index.html"), page);

    BrowserWindow window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.reload(server.url(QStringLiteral("/help/page/index.html")));
    HtmlTextBrowser *view = window.textView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().contains("Bottom"); }, 5000));
    // The height before any image arrives; the relayout after the downloads must grow it.
    const qreal heightWithoutImages = view->document()->size().height();
    // runningDownloads reaching 0 marks that every image download has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->runningDownloads() == 0; }, 5000));

    // Each source once, as the base address followed by the source.
    int fetchedA = 0;
    int fetchedB = 0;
    for (const QString &target : server.requests()) {
        fetchedA += target.endsWith(QLatin1String("/image/a.png")) ? 1 : 0;
        fetchedB += target.endsWith(QLatin1String("/image/b.png")) ? 1 : 0;
        // No request leaves the /help/ tree that the page and its images live in.
        EXPECT_TRUE(target == QLatin1String("/help/page/index.html") ||
                    target.startsWith(QLatin1String("/help/")))
            << qPrintable(target);
    }
    EXPECT_EQ(fetchedA, 1);
    EXPECT_EQ(fetchedB, 1);
    const QString folder = HtmlTextBrowser::imageFolder();
    EXPECT_TRUE(folder.startsWith(QString::fromStdString(dir.file("cache"))));
    // Each image is stored under its source's file name.
    EXPECT_EQ(readAll(folder + QStringLiteral("/a.png")), tall);
    EXPECT_EQ(readAll(folder + QStringLiteral("/b.png")), small);
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    // The cache folder is searched first, so the img sources of the relaid page resolve to the
    // written files.
    EXPECT_EQ(view->searchPaths().value(0), folder);
    // Reloaded: the layout now makes room for the 300-pixel image.
    EXPECT_GE(view->document()->size().height(), heightWithoutImages + 250);
}

TEST_F(HelpTest, ImagesComeOnlyFromThePagesOwnSiteAndNeverThroughALink) {
    // A second server on another origin, where the foreign page's base points.
    vanegui::LoopbackHttpServer other;
    vanegui::LoopbackHttpServer::Page image;
    image.contentType = "image/png";
    image.body = pngOf(QSize(10, 10), Qt::green);
    other.setPage(QStringLiteral("/x.png"), image);
    // The same image on the page's own site, which is still fetched with the link in place.
    server.setPage(QStringLiteral("/img/planted.png"), image);
    vanegui::LoopbackHttpServer::Page page;
    page.body = "<html><head><base href=\"" + other.origin().toString().toUtf8() +
                "/\"></head><body><img src=\"x.png\"><p>Done</p></body></html>";
    server.setPage(QStringLiteral("/foreign.html"), page);
    vanegui::LoopbackHttpServer::Page own;
    own.body = "<html><head><base href=\"" + server.origin().toString().toUtf8() +
               "/img/\"></head><body><img src=\"planted.png\"><p>Own</p></body></html>";
    server.setPage(QStringLiteral("/own.html"), own);

    // Someone put a link where the image will be written.
    const QString folder = HtmlTextBrowser::imageFolder();
    // Made before any browser exists, so the link is in place when the image is written.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString victim = QString::fromStdString(dir.file("victim.txt"));
    writeText(victim, "keep me");
    // QFile::link makes a symbolic link here, pointing at a file outside the cache.
    ASSERT_TRUE(QFile::link(victim, folder + QStringLiteral("/planted.png")));

    BrowserWindow window;
    window.reload(server.url(QStringLiteral("/foreign.html")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.textView()->toPlainText().contains(QLatin1String("Done")); }, 5000));
    window.reload(server.url(QStringLiteral("/own.html")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return window.textView()->toPlainText().contains(QLatin1String("Own")) &&
                   window.textView()->runningDownloads() == 0;
        },
        5000));
    // A base on another origin makes the browser request nothing from that server.
    EXPECT_TRUE(other.requests().isEmpty());
    EXPECT_EQ(server.countOf(QStringLiteral("/img/planted.png")), 1);
    // The image is fetched once, and the linked file keeps its text.
    EXPECT_EQ(readAll(victim), QByteArray("keep me"));
}

TEST_F(HelpTest, TwoReloadsShareOneTimeOutAndBothEndInTheFallback) {
    // 300 ms, with the second reload coming 150 ms into the first.
    BrowserSettings::setReplyTimeoutMs(300);
    vanegui::LoopbackHttpServer::Page silent;
    silent.silent = true;
    server.setPage(QStringLiteral("/slow"), silent);
    // Overrides the fallback so it counts calls instead of showing a local page.
    struct Counting : BrowserWindow {
        int fallbacks = 0;
        void fallbackOffline() override { ++fallbacks; }
    } window;
    window.reload(server.url(QStringLiteral("/slow")));
    QTest::qWait(150);
    // With no argument, reload asks for the same address again, as the two requests to /slow show.
    window.reload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.fallbacks == 2; }, 3000));
    EXPECT_EQ(server.countOf(QStringLiteral("/slow")), 2);
}

TEST_F(HelpTest, EachImgTakesTheNextSourceAndPagesWithoutABaseFetchNothing) {
    struct Case {
        const char *name;
        QByteArray page;
        QStringList fetched;
    };
    // The base element alone, pointing at /p/ on the server.
    const QByteArray base = "<base href=\"" + server.origin().toString().toUtf8() + "/p/\">";
    // Text whose first line is not markup, a page without a base element, or a base whose address
    // never closes fetches nothing. An img without a src takes the next src in the text, and an
    // img after the last src fetches nothing.
    const Case cases[] = {
        {"plain text", "1 < 2 is plain\n" + base + "<img src=\"a.png\">", {}},
        {"no base element", "<html><body><img src=\"a.png\"></body></html>", {}},
        {"base without its closing quote", "<html><base href=\"http://x/", {}},
        {"an img without a source takes the next one",
         "<html><head>" + base +
             "</head><body><img alt=\"x\"><p>t</p><img src=\"one.png\">"
             "<img src=\"two.png\"></body></html>",
         {"/p/one.png", "/p/two.png"}},
        {"an img after the last source ends the scan",
         "<html><head>" + base + "</head><body><img src=\"one.png\"><img></body></html>",
         {"/p/one.png"}},
    };
    vanegui::LoopbackHttpServer::Page image;
    image.contentType = "image/png";
    image.body = pngOf(QSize(4, 4), Qt::black);
    server.setPage(QStringLiteral("/p/one.png"), image);
    server.setPage(QStringLiteral("/p/two.png"), image);
    server.setPage(QStringLiteral("/p/a.png"), image);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = server.requests().size();
        HtmlTextBrowser view;
        // Images are fetched only from this origin.
        view.setImageOrigin(server.origin());
        view.setText(QString::fromUtf8(c.page));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.runningDownloads() == 0; }, 5000));
        // A short extra wait, so a request sent late would still be counted.
        QTest::qWait(50);
        QStringList fetched = server.requests().mid(before);
        // Sorted, so the order in which downloads happen does not matter.
        fetched.sort();
        EXPECT_EQ(fetched, c.fetched);
    }
}

} // namespace
