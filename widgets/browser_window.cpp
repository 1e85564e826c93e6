/*
 * Fetches one page through its own network manager and shows it in an HtmlTextBrowser. query
 * starts a single-shot time-out and a GET. A finished reply stops the timer, then either sets the
 * page text or calls fallbackOffline. When the timer expires, sigAbortRequest aborts the requests
 * still out. init must run before any query, as the constructor ensures.
 */
#include "widgets/browser_window.h"

#include "widgets/browser_settings.h"
#include "widgets/html_text_browser.h"
#include "widgets/style_manager.h"
#include "widgets/vane_screen_fit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QVBoxLayout>

BrowserWindow::BrowserWindow(QWidget *parent) : QDialog(parent) {
    m_textView = new HtmlTextBrowser(this);
    m_textView->setOpenExternalLinks(true);
    // On a screen smaller than the window it shrinks; the page scrolls itself.
    auto *layout = new QVBoxLayout(VaneScreenFit::install(this, VaneScreenFit::ShrinkToWindow));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_textView);
    init();
    setWindowModality(Qt::WindowModal);
    setStyleSheet(getStyleSheet("component.scrollbar"));
}

BrowserWindow::~BrowserWindow() {
    // Replies ended by the manager's deletion must not reach a half-destroyed window.
    m_manager->disconnect(this);
    disconnect(this, &BrowserWindow::sigAbortRequest, nullptr, nullptr);
    delete m_manager;
    delete m_timer;
}

void BrowserWindow::init() {
    // Manager and timer get no parent, so the destructor deletes them itself.
    m_manager = new QNetworkAccessManager;
    connect(m_manager, &QNetworkAccessManager::finished, this, &BrowserWindow::slotReceiveReply);
    m_timer = new QTimer;
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BrowserWindow::slotQueryTimeout);
}

bool BrowserWindow::isQuerying() const {
    return m_timer->isActive();
}

void BrowserWindow::stopTimer() {
    m_timer->stop();
}

void BrowserWindow::reload(const QUrl &url) {
    m_url = url;
    reload();
}

void BrowserWindow::reload() {
    m_timer->stop();
    query();
}

void BrowserWindow::query() {
    m_timer->start(BrowserSettings::replyTimeoutMs());
    // Images of the page come from the site the page comes from, nowhere else.
    m_textView->setImageOrigin(m_url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                              QUrl::RemoveFragment | QUrl::RemoveUserInfo));
    QNetworkReply *reply = m_manager->get(QNetworkRequest(m_url));
    // Each query adds one link, so a single time-out aborts every request still out. An aborted
    // reply then finishes with an error and ends in fallbackOffline.
    connect(this, &BrowserWindow::sigAbortRequest, reply, &QNetworkReply::abort);
}

void BrowserWindow::slotQueryTimeout() {
    emit sigAbortRequest();
}

void BrowserWindow::slotReceiveReply(QNetworkReply *reply) {
    // Any reply stops the time-out, so isQuerying turns false even if an earlier request is still
    // out.
    m_timer->stop();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        fallbackOffline();
        return;
    }
    QByteArray body = reply->readAll();
    // Everything from the first NUL byte on is dropped: a body "ab\0cd" is shown as "ab".
    const int nul = body.indexOf('\0');
    if (nul >= 0) {
        body.truncate(nul);
    }
    m_textView->setText(QString::fromUtf8(body));
}

void BrowserWindow::fallbackOffline() {}
