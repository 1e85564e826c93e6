#pragma once

#include <QMap>
#include <QString>
#include <QWidget>

class BrowserWindow;
class LinkLabel;
class QLabel;

// The about box: icon, product and application names, version and build, the
// two legal links and the copyright line. Links open in the system's browser,
// or in a browser window of the application when `useSystemBrowser` is false.
class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(bool useSystemBrowser, QWidget *parent = nullptr);

    // The in-app browser; null when links open in the system's browser.
    BrowserWindow *nativeBrowser() const { return m_browser; }
    LinkLabel *termsLink() const { return m_termsLink; }
    LinkLabel *privacyLink() const { return m_privacyLink; }
    QLabel *versionLabel() const { return m_versionLabel; }

public slots:
    void slotOpenBrowser();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void initUI();
    void initNativeBrowser();

    QLabel *m_iconLabel = nullptr;
    QLabel *m_productLabel = nullptr;
    QLabel *m_productSuffixLabel = nullptr;
    QLabel *m_appNameLabel = nullptr;
    QLabel *m_versionLabel = nullptr;
    QLabel *m_separator = nullptr;
    LinkLabel *m_termsLink = nullptr;
    LinkLabel *m_privacyLink = nullptr;
    QLabel *m_copyrightLabel = nullptr;
    bool m_useSystemBrowser = true;
    QMap<QLabel *, QString> m_links;
    BrowserWindow *m_browser = nullptr;
};
