#include "widgets/help_window.h"

#include "widgets/browser_settings.h"
#include "widgets/html_text_browser.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrlQuery>

QString HelpWindow::helpLanguageFor(const QString &uiLanguage) {
    static const QStringList english = {
        QStringLiteral("dan"), QStringLiteral("sve"), QStringLiteral("hun"), QStringLiteral("trk"),
        QStringLiteral("nor"), QStringLiteral("ptg"), QStringLiteral("ptb"), QStringLiteral("tha")};
    if (uiLanguage == QLatin1String("deu")) {
        return QStringLiteral("ger");
    }
    if (uiLanguage == QLatin1String("esn")) {
        return QStringLiteral("spn");
    }
    if (uiLanguage == QLatin1String("fra")) {
        return QStringLiteral("fre");
    }
    if (english.contains(uiLanguage)) {
        return QStringLiteral("enu");
    }
    return uiLanguage;
}

HelpWindow::HelpWindow(const HelpContext &context, QWidget *parent)
    : BrowserWindow(parent), m_context(context) {
    m_context.lang = helpLanguageFor(context.lang);
    retrieveHelpContent();
}

void HelpWindow::retrieveHelpContent() {
    QUrl url = BrowserSettings::helpServiceAddress();
    url.setPath(QStringLiteral("/cgi/knowledgebase/"));
    QUrlQuery items;
    items.addQueryItem(QStringLiteral("action"), QStringLiteral("findHelpFile"));
    items.addQueryItem(QStringLiteral("section"), m_context.section);
    items.addQueryItem(QStringLiteral("lang"), m_context.lang);
    items.addQueryItem(QStringLiteral("link"), m_context.link);
    items.addQueryItem(QStringLiteral("unique"), QStringLiteral("norvane_utility_help"));
    items.addQueryItem(QStringLiteral("version"), m_context.version);
    url.setQuery(items);
    m_url = url;
    stopTimer();
    query();
}

void HelpWindow::fallbackOffline() {
    m_fetchFailed = true;
    m_offlineFolder = m_context.offlineRoot + QLatin1Char('/') + m_context.lang;
    textView()->setSearchPaths({m_offlineFolder});
    QFile page(m_offlineFolder + QLatin1Char('/') + m_context.link);
    if (!page.open(QIODevice::ReadOnly)) {
        // Whatever page the view shows stays; an empty view would be a blank
        // window, and "loading" would wait for what is not coming.
        const QString shown = textView()->toPlainText().trimmed();
        if (shown.isEmpty() || shown == loadingNotice()) {
            textView()->setText(offlineNotice());
        }
        return;
    }
    textView()->setText(QString::fromUtf8(page.readAll()));
    page.close();
}

void HelpWindow::retryAfterFailure() {
    if (!m_fetchFailed || isQuerying()) {
        return;
    }
    m_fetchFailed = false;
    // A local page stays in view until the online one replaces it.
    if (textView()->toPlainText() == offlineNotice()) {
        textView()->setText(loadingNotice());
    }
    reload();
}

// The page is fetched once, when the window is built, usually long before it
// is shown; fetched in vain, it is fetched again when the user opens help.
void HelpWindow::showEvent(QShowEvent *event) {
    BrowserWindow::showEvent(event);
    retryAfterFailure();
}

QString HelpWindow::offlineNotice() {
    return QCoreApplication::translate("global", "Help is not available offline. Connect to the "
                                                 "Internet and open Help again.");
}

QString HelpWindow::loadingNotice() {
    return QCoreApplication::translate("global", "Loading help...");
}
