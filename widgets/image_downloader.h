#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one image file once and writes it to its path. It has no parent:
// whoever listens to sigDownloadFinish releases it afterwards.
class ImageDownloader : public QObject {
    Q_OBJECT
public:
    ImageDownloader(const QString &filePath, const QString &url, QObject *parent = nullptr);
    ~ImageDownloader() override;

    void start();
    bool isFinished() const { return m_finished; }
    int result() const { return m_result; }
    const QString &url() const { return m_url; }
    const QString &filePath() const { return m_filePath; }

signals:
    void sigDownloadFinish(QString url, int res);

public slots:
    void slotFinishDownload(QNetworkReply *reply);

private:
    QString m_filePath;
    QString m_url;
    QNetworkAccessManager *m_manager = nullptr;
    bool m_finished = false;
    int m_result = 0;
};
