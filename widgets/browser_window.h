#pragma once

#include <QDialog>
#include <QUrl>

class HtmlTextBrowser;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// A window-modal dialog that fetches one web page and shows it. A page that
// does not arrive in time (BrowserSettings::replyTimeoutMs), or fails, makes
// way for fallbackOffline(), which a subclass fills with local content.
class BrowserWindow : public QDialog {
    Q_OBJECT
public:
    explicit BrowserWindow(QWidget *parent = nullptr);
    ~BrowserWindow() override;

    void reload(const QUrl &url);
    void reload();

    QUrl url() const { return m_url; }
    HtmlTextBrowser *textView() const { return m_textView; }
    // Whether a page is still awaited (the time-out runs).
    bool isQuerying() const;

signals:
    void sigAbortRequest();

public slots:
    void slotReceiveReply(QNetworkReply *reply);
    void slotQueryTimeout();

protected:
    virtual void fallbackOffline();
    void init();
    void query();
    void stopTimer();

    QUrl m_url;

private:
    QNetworkAccessManager *m_manager = nullptr;
    QTimer *m_timer = nullptr;
    HtmlTextBrowser *m_textView = nullptr;
};
