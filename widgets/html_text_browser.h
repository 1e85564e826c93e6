#pragma once

#include <QMap>
#include <QTextBrowser>
#include <QUrl>

class ImageDownloader;

// A text browser for pages fetched as text: when a page names its address in
// a base element, the images it refers to are downloaded into the user's help
// image folder, which relative sources such as "../image/a.png" then resolve
// against, and the view is reloaded as each one arrives.
class HtmlTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit HtmlTextBrowser(QWidget *parent = nullptr);
    ~HtmlTextBrowser() override;

    void setText(const QString &text);

    // Images are fetched only from this scheme, host and port (the site the
    // page came from); none while it is empty.
    void setImageOrigin(const QUrl &origin) { m_imageOrigin = origin; }
    QUrl imageOrigin() const { return m_imageOrigin; }

    // The folder downloaded images are written to: the user's cache folder
    // followed by "/norvane_help/image".
    static QString imageFolder();

    // Downloads still running, by URL (tests).
    int runningDownloads() const { return m_downloads.size(); }

public slots:
    void slotDownloadFinished(QString url, int res);

private:
    bool sameOrigin(const QUrl &url) const;
    void reloadView();

    QString m_baseUrl;
    QMap<QString, ImageDownloader *> m_downloads;
    QUrl m_imageOrigin;
    QString m_shownText;
};
