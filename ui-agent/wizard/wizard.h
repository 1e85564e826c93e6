#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/connection_info.h"

#include <QWidget>

class ConnectionWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class SummaryWidget;
class VaneButton;
class VaneFootbar;
class VaneIconButton;
class VaneMessageSheet;
class WizardTitleWidget;
class QLabel;

// The window that links the Mac to a backup server: the connection page, then
// the server's task template to confirm. It sends nothing itself; its signals
// go through the hub to the core, which answers through the public calls.
// While a request runs, a progress sheet blocks the window.
class Wizard : public QWidget {
    Q_OBJECT
public:
    explicit Wizard(QWidget *parent);

    // Blocks in the progress sheet until the core gives it up.
    void setAuthAuthing(bool disconnecting);
    // A failed link or confirmation; `content` matters for the certificate codes.
    void setError(int code, PObject content);
    // A warning over the window; the page and its fields stay as they are.
    void showWarning(const QString &text);
    void quitMsgSheet();
    void handleOtp(const QString &code);
    void clearConnectionInfo();
    void showSummaryPage();
    void showConnectionPage(const vaneui::ConnectionInfo &info, const PObject &content);

    // For the tests and the gallery.
    ConnectionWidget *connectionPage() const { return m_connectionPage; }
    SummaryWidget *summaryWidget() const { return m_summary; }
    bool onSummaryPage() const;
    VaneMessageSheet *progressSheet() const { return m_sheet; }

signals:
    void sigShowAboutWindow();
    void sigShowHelpWindow();
    void sigConnectServer(vaneui::ConnectionInfo info);
    void sigCancelAuth();
    void sigConfirmAuth(int backupType);

public slots:
    void slotChangeConnectButtonState(bool enabled);
    void slotConnectClicked();
    void slotCancelClicked();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void showGenericError(int code);
    void connectAgain();
    void forgetAcceptedServer();

    QVBoxLayout *m_layout = nullptr;
    WizardTitleWidget *m_title = nullptr;
    QStackedWidget *m_pages = nullptr;
    ConnectionWidget *m_connectionPage = nullptr;
    QScrollArea *m_summaryPage = nullptr;
    SummaryWidget *m_summary = nullptr;
    QLabel *m_footerShadow = nullptr;
    VaneFootbar *m_footer = nullptr;
    VaneIconButton *m_helpButton = nullptr;
    VaneButton *m_primaryButton = nullptr;
    VaneButton *m_cancelButton = nullptr;
    VaneMessageSheet *m_sheet = nullptr;
    // Set while showSummaryPage shows the window, whose show event would
    // otherwise turn back to the connection page.
    bool m_keepPageOnShow = false;
};
