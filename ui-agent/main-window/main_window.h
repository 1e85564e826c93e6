#pragma once

#include "lib/protocol/pobject.h"
#include "shared-struct/log-db-data.h"
#include "ui-agent/common/service_status.h"

#include <QVector>
#include <QWidget>

class EventTableWidget;
class ExpandedHeader;
class MainStatusWidget;
class VaneMessageSheet;

// The status window: the status panel, a header that folds the list of
// recent activity away and back, and that list.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void updateStatus(const ServiceStatus &status, const PObject &content);
    // Entries newer than any shown, in ascending order of id.
    void insertLog(QVector<LogData> logs);
    void clearLogs();
    // True covers the window with "Disconnecting..." and returns only when a
    // later setBlock(false) ends it; false ends it.
    void setBlock(bool block);

    bool isExpanded() const { return m_expanded; }

public slots:
    void slotExpandBtnClicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void initialize();
    void fixWindowSize();

    MainStatusWidget *m_statusWidget = nullptr;
    ExpandedHeader *m_header = nullptr;
    EventTableWidget *m_eventTable = nullptr;
    VaneMessageSheet *m_blockSheet = nullptr;
    bool m_masked = false;
    bool m_blocking = false;
    bool m_expanded = true;
};
