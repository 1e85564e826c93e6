#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/service_status.h"

#include <QString>
#include <QWidget>

class QLabel;
class QTextBrowser;
class VaneButton;

// The upper part of the main window: on the left what the daemon is doing
// (icon, title, a few lines of text, a button to trust a changed server
// certificate), on the right the server link in use and the recovery portal.
// Each display writes only what it names, so the panel keeps the rest of
// what the previous status showed.
class MainStatusWidget : public QWidget {
    Q_OBJECT
public:
    explicit MainStatusWidget(QWidget *parent = nullptr);

    void updateStatus(ServiceStatus status, const PObject &content);
    void updateIdleInfo(const PObject &content);
    void updateTransferInfo(const PObject &content);
    void updateErrorInfo(const PObject &content);
    void updatePauseInfo(const PObject &content);

signals:
    void sigEditConnectionFromMainWindow();

public slots:
    void slotTrustServerCertificateBtnClicked(bool checked);

private:
    void setStatusTitle(int row);
    void setStatusIcon(const char *imageName);
    void updateServerColumn();

    QLabel *m_statusIcon = nullptr;
    QLabel *m_statusTitle = nullptr;
    QTextBrowser *m_statusText = nullptr;
    VaneButton *m_trustButton = nullptr;
    QLabel *m_serverIcon = nullptr;
    QLabel *m_serverTitle = nullptr;
    QLabel *m_addressCaption = nullptr;
    QLabel *m_addressValue = nullptr;
    QLabel *m_usernameCaption = nullptr;
    QLabel *m_usernameValue = nullptr;
    VaneButton *m_portalButton = nullptr;
};

// A byte count as the panel shows it: three significant digits in the
// largest unit of which it holds at least 1000 of the next smaller one
// ("999 Bytes", "0.977 KB", "1.43 MB").
QString bytesToHumanReadable(unsigned long long bytes);
