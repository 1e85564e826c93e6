#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/backup_kinds.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

class DisplayLabel;
class QVBoxLayout;
class UserInputDialog;

// The link wizard's second page: what the new link will create, as the
// server's task template and device record describe it, for the user to
// confirm. An administrator of the server may change the backup type; the
// page then shows the defaults of the chosen type.
class SummaryWidget : public QWidget {
    Q_OBJECT
public:
    explicit SummaryWidget(QWidget *parent);
    ~SummaryWidget() override;

    // Keeps a non-null content and shows the kept one.
    void refresh(const PObject &content);
    vanenvk::BackupType getBackupType() const { return m_backupType; }

    void setIp(QString address);
    void setUsername(QString name);
    void setTemplateName(QString name);
    void setShareName(QString name);
    void setBackupSource(vanenvk::SourceType type);
    void setBackupType(vanenvk::BackupType type);
    void setRestorePrivilege(QStringList names);
    void setSchedule(const QString &json);
    void setRetentionPolicy(QString json);
    void setBackupCacheSetting(QString json);
    void setPrePostScript(const QString &json);
    void setBandwidthControl(const QString &json);
    void setAppAware(bool enabled);
    void setOptionEnable(DisplayLabel *row, bool enabled, bool hidden);

    void showChangeBackupType();
    void handleBackupTypeChanged();
    void handleOtp(const QString &code);
    void quitInputDialog();

    enum Row {
        AddressRow,
        UsernameRow,
        TemplateRow,
        DestinationRow,
        SourceTypeRow,
        BackupTypeRow,
        PrivilegeRow,
        TimeScheduleRow,
        EventScheduleRow,
        RetentionRow,
        BackupWindowRow,
        TransferCompressionRow,
        TransferEncryptionRow,
        BandwidthRow,
        DestinationCompressionRow,
        DestinationEncryptionRow,
        AppAwareRow,
        VerificationRow,
        ScriptsRow,
        BackupCacheRow,
        RowCount
    };
    DisplayLabel *row(Row which) const { return m_rows[which]; }
    // The held dialog, if any.
    UserInputDialog *inputDialog() const;

signals:
    void sigQueryService(const QObject *sender, PObject request);

public slots:
    void slotHandleQueryServiceDone(const QObject *sender, PObject reply);
    void slotShowUserInputDialog();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sendAuthAdmin();
    void chooseBackupType();
    void holdDialog(UserInputDialog *dialog);
    void showRowValue(Row which, const QString &text, bool tooltip = true);
    QString elided(const QString &text) const;

    PObject m_content;
    vanenvk::BackupType m_backupType = vanenvk::BACKUP_TYPE_PC;
    QPointer<UserInputDialog> m_inputDialog;
    int m_pendingChange = 0;
    DisplayLabel *m_rows[RowCount] = {};
    QVBoxLayout *m_layout = nullptr;
};
