/*
 * Tests the agent's start-up pieces: the single-instance lock and its message channel, the folders
 * made at start, the library's strings, the choice of translation, and the real program started a
 * second time. Each test works in temporary folders, with the sandbox root and the cache variable
 * pointed at them. SecondStartTest runs the built binary as a child process while this process
 * holds the lock as the first instance.
 */
#include "ui-agent/app/agent_startup.h"
#include "ui-agent/app/single_instance.h"

#include "testing/support/temp_dir.h"
#include "ui-agent/client-manager/client_manager.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/tests/client_manager_fixture.h"
#include "widgets/component_strings.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_calander_view.h"
#include "widgets/vane_locale.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QToolButton>
#include <QTranslator>

#include <gtest/gtest.h>

#include <filesystem>

namespace vaneuitest {
namespace {

// The first instance sees no other instance; a second instance with the same folder and key sees
// the first as running.
TEST(SingleInstanceTest, TheFirstHoldsTheLockAndALaterOneHandsItsMessageOver) {
    vanetest::TempDir folder;
    const QString path = QString::fromStdString(folder.path());
    SingleInstance first(path, QStringLiteral("key"));
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    EXPECT_FALSE(first.isRunning());
    EXPECT_FALSE(first.isRunning()) << "the first call decides";

    SingleInstance second(path, QStringLiteral("key"));
    EXPECT_TRUE(second.isRunning());
    // Only the key is shared: another key in the same folder gets a lock of its own.
    SingleInstance otherKey(path, QStringLiteral("another key"));
    EXPECT_FALSE(otherKey.isRunning()) << "another user or sandbox runs its own";

    // The receiver answers from its event loop, which the sender blocks: send
    // from a thread of its own.
    bool delivered = false;
    // sendMessage blocks for up to 5000 ms, so it runs on its own thread while this thread keeps
    // the event loop turning.
    QThread *sender = QThread::create([&] { delivered = second.sendMessage("open", 5000); });
    sender->start();
    // wait spins the event loop, which lets the first instance receive the message and answer.
    ASSERT_TRUE(received.wait(5000));
    // Destroying a QThread that is still running is fatal in Qt, so the test waits for the thread
    // to finish before the delete.
    ASSERT_TRUE(waitFor([&] { return sender->isFinished(); }));
    delete sender;
    EXPECT_TRUE(delivered);
    EXPECT_EQ(received.count(), 1);
    EXPECT_EQ(received[0][0].toString(), "open");
}

TEST(SingleInstanceTest, ALockLeftByADeadInstanceIsTakenOver) {
    vanetest::TempDir folder;
    const QString path = QString::fromStdString(folder.path());
    // A process that has ended held the lock.
    QProcess gone;
    // The program exits at once, so its process ID belongs to no live process when the lock is
    // written.
    gone.start(QStringLiteral("true"), QStringList());
    ASSERT_TRUE(gone.waitForStarted());
    const qint64 pid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    QFile lock(path + QStringLiteral("/key.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    // The lock names the dead process and this host, and a leftover socket file sits beside it.
    // The new instance must still take both over.
    lock.write(QByteArray::number(pid) + "\nhalcyra-agent\n" +
               QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();
    QFile socket(path + QStringLiteral("/key.sock"));
    ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
    socket.close();

    SingleInstance next(path, QStringLiteral("key"));
    // The new instance takes the lock, and a further instance sees it as running.
    EXPECT_FALSE(next.isRunning());
    SingleInstance later(path, QStringLiteral("key"));
    EXPECT_TRUE(later.isRunning());
}

TEST(SingleInstanceTest, NoMessageReachesAnInstanceThatIsNotThere) {
    vanetest::TempDir folder;
    SingleInstance lone(QString::fromStdString(folder.path()), QStringLiteral("key"));
    QElapsedTimer clock;
    clock.start();
    // With nobody listening, the send fails; the 2000 ms bound shows it does not hang far past its
    // 300 ms timeout.
    EXPECT_FALSE(lone.sendMessage(QStringLiteral("open"), 300));
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST(SingleInstanceTest, TheDefaultKeyFollowsTheUserAndTheSandboxRoot) {
    QString first;
    {
        // ScopedEnv restores the variable when its block ends, so the second root is set on its
        // own.
        vanetest::ScopedEnv root{"HALCYRA_ROOT", "/tmp/sandbox-a"};
        first = SingleInstance::defaultKey();
    }
    vanetest::ScopedEnv root{"HALCYRA_ROOT", "/tmp/sandbox-b"};
    EXPECT_NE(SingleInstance::defaultKey(), first);
    EXPECT_TRUE(SingleInstance::defaultKey().contains(QString::number(::getuid())));
    // The harness's runtime folder is private, so it is the one used.
    EXPECT_EQ(SingleInstance::defaultFolder(), qEnvironmentVariable("XDG_RUNTIME_DIR"));
}

class StartupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
    // Members are initialised in declaration order, so each folder exists before the ScopedEnv
    // below it reads its path.
    vanetest::TempDir m_root;
    vanetest::TempDir m_cache;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    vanetest::ScopedEnv m_cacheEnv{"XDG_CACHE_HOME", m_cache.path()};
};

TEST_F(StartupTest, PathsLeaveTheDaemonsWorkingFolderAlone) {
    initializePaths();
    UIPathManager &paths = UIPathManager::getInstance();
    // The product folder is expected under the sandbox root, which keeps the test away from the
    // real system folders.
    const QString product = QString::fromStdString(m_root.file("Library/Norvane/Halcyra"));
    const QString application = QCoreApplication::applicationDirPath();
    EXPECT_EQ(paths.getPath("application_path"), application);
    EXPECT_EQ(paths.getPath("resource_path"), QDir::cleanPath(application + "/../Resources"));
    EXPECT_EQ(paths.getPath("log_path"), product + "/log");
    EXPECT_EQ(paths.getPath("appdata_path"), product);
    EXPECT_EQ(paths.getPath("user_data_path"), QString::fromStdString(m_cache.path()) + "/Halcyra");
    EXPECT_TRUE(QDir(product + "/log").exists());
    EXPECT_TRUE(QDir(paths.getPath("user_data_path")).exists());
    EXPECT_FALSE(std::filesystem::exists(m_root.file("Library/Norvane/Halcyra/data")))
        << "the daemon's working folder is not the application's";
}

// A standard user may not write the product folder: the application cannot
// make its log folder, says why once in the system log and starts anyway.
TEST_F(StartupTest, ALogFolderThatCannotBeMadeIsReportedOnceToTheSystemLog) {
    // A file where the product folder should be: no user can make the folder.
    std::filesystem::create_directories(m_root.file("Library/Norvane"));
    // A plain file at the product folder's path makes creating the log folder fail.
    ASSERT_TRUE(vanetest::writeFile(m_root.file("Library/Norvane/Halcyra"), "not a folder"));
    initializePaths();
    const QString logFolder = UIPathManager::getInstance().getPath("log_path");
    EXPECT_FALSE(QDir(logFolder).exists());
    EXPECT_TRUE(QDir(UIPathManager::getInstance().getPath("user_data_path")).exists())
        << "the start-up went on";
    // The system log is read from the sandbox root's var/log folder.
    const QStringList lines =
        QString::fromStdString(vanetest::readFile(m_root.file("var/log/system.log")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Exactly one line is allowed; on failure, the message joins all the lines with '|' for
    // inspection.
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("halcyra-agent: cannot create the log folder ") +
                                    logFolder + QStringLiteral(" (")))
        << lines[0].toStdString();

    // Where the folder can be made, the system log hears nothing.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(m_root.file("Library/Norvane/Halcyra"))));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(m_root.file("var/log/system.log"))));
    initializePaths();
    EXPECT_TRUE(QDir(logFolder).exists());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_root.file("var/log/system.log"))));
}

// The library's calendar names its months and days with the catalogue's
// texts, as every window of the application gets them, not with their keys.
TEST_F(StartupTest, TheLibrarysTextsAreTheCatalogues) {
    // The library's singleton is given the application's catalogue before the calendar is built.
    ComponentStrings::getInstance().installStrings(componentStrings());
    VaneCalanderView view;
    view.setCurrentPage(2024, 3);
    // qt_calendar_monthbutton is the object name QCalendarWidget gives its month button.
    auto *month = view.findChild<QToolButton *>(QStringLiteral("qt_calendar_monthbutton"));
    ASSERT_NE(month, nullptr);
    EXPECT_EQ(month->text(), QStringLiteral("March"));
    EXPECT_EQ(ComponentStrings::getInstance().getString(QStringLiteral("month_dec")),
              QStringLiteral("December"));
    EXPECT_EQ(ComponentStrings::getInstance().getString(QStringLiteral("sunday")),
              QStringLiteral("Sunday"));
    // The library's OK and Cancel use string table entries 17 and 12, so they match the
    // application's own buttons.
    EXPECT_EQ(ComponentStrings::getInstance().getString(QStringLiteral("ok")),
              StrTable::LoadStr(17));
    EXPECT_EQ(ComponentStrings::getInstance().getString(QStringLiteral("cancel")),
              StrTable::LoadStr(12));
}

TEST_F(StartupTest, ALanguageWithoutATranslationStartsInEnglish) {
    addLanguageRows();
    struct Case {
        const char *locale;
        const char *language;
    };
    // Each locale maps to a language code; for these the test then shows the fallback to English.
    const Case cases[] = {{"de_de", "ger"}, {"fr_fr", "fre"}, {"es_es", "spn"}, {"th_th", "tha"}};
    for (const Case &c : cases) {
        EXPECT_EQ(VaneLocale::getInstance().getLanguageByLocale(c.locale), c.language);
    }

    QTranslator none;
    // No catalogue exists for jpn, so installation fails and entry 17 stays "OK".
    EXPECT_FALSE(installTranslation(*qApp, none, QStringLiteral("jpn")));
    EXPECT_EQ(StrTable::LoadStr(17), "OK");

    // The test build embeds a German catalogue as the shipped ones would be.
    QTranslator german;
    ASSERT_TRUE(installTranslation(*qApp, german, QStringLiteral("ger")));
    EXPECT_NE(StrTable::LoadStr(17), "OK");
    // Removing the translator takes effect at once: entry 17 is English again.
    QCoreApplication::removeTranslator(&german);
    EXPECT_EQ(StrTable::LoadStr(17), "OK");
}

// The program itself, started a second time while an instance (this test
// process) runs for the same user and sandbox.
class SecondStartTest : public ClientManagerTest {
protected:
    // Returns the child's exit code, or -1 when it fails to start, runs past 5 seconds or crashes.
    int runAgent() {
        QProcess agent;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the program run without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString(m_root.file("cache")));
        // Qt's platform plug-in never frees its screen: under the leak
        // checker the program would fail at exit for that alone.
        env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        agent.setProcessEnvironment(env);
        // The child's output goes straight to the test's own output.
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer clock;
        clock.start();
        agent.start(QStringLiteral(VANE_AGENT_BINARY), QStringList());
        if (!agent.waitForStarted(5000)) {
            ADD_FAILURE() << "halcyra-agent did not start";
            return -1;
        }
        // The first instance answers from this process's event loop.
        if (!waitFor([&] { return agent.state() == QProcess::NotRunning; }, 5000)) {
            // A child that ran too long is killed and then reaped.
            agent.kill();
            agent.waitForFinished();
            ADD_FAILURE() << "the second start did not end within 5 s";
            return -1;
        }
        return agent.exitStatus() == QProcess::NormalExit ? agent.exitCode() : -1;
    }

    // Stands for the first instance. It must take the lock before runAgent is called, as the first
    // assertion of the test checks.
    SingleInstance m_first;
};

TEST_F(SecondStartTest, EndsWithZeroAndTheFirstShowsItsMainWindowWhenLinked) {
    ASSERT_FALSE(m_first.isRunning());
    // Messages from the second start reach the hub the same way they would in the running
    // application.
    QObject::connect(&m_first, &SingleInstance::messageReceived, GlobalConnecter::getInstance(),
                     &GlobalConnecter::sigMessageReceived);
    MainWindow *window = manager().mainWindow();

    EXPECT_EQ(runAgent(), 0);
    // The wait gives the message time to arrive, so the hidden-window check is meaningful.
    QTest::qWait(200);
    EXPECT_FALSE(window->isVisible()) << "not linked yet";

    link();
    EXPECT_EQ(runAgent(), 0);
    // Once linked, the same message from a second start shows the main window.
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    // The second start did not ask the daemon anything.
    EXPECT_EQ(requestsOf("get_connection_info").size(), 1u);
}

} // namespace
} // namespace vaneuitest
