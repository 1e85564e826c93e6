#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include "shared-struct/agent_trigger.h"
#include "shared-struct/log-db-data.h"
#include "ui-agent/common/str_table.h"

class QTableWidget;
class QVBoxLayout;

// The main window's list of recent activity: one row per activity-log entry,
// newest on top, its text as a label (rich text, cut to the column) with the
// whole sentence as tool tip, and its time.
class EventTableWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxRows = 100;

    explicit EventTableWidget(QWidget *parent = nullptr);
    ~EventTableWidget() override;

    // `logs` are newer than anything shown so far, in ascending order of id;
    // an entry not newer than the top row is skipped.
    void insertLogs(QVector<LogData> logs);
    void clearLogs();

private:
    void initializeTitles();
    void initializeTable();

    QVBoxLayout *m_layout = nullptr;
    QTableWidget *m_titleTable = nullptr;
    QTableWidget *m_table = nullptr;
    // The label font the rich texts are measured and cut in.
    QFont m_textFont;
};

// The display text of one entry: plain (the tool tip) or rich (the label,
// values coloured, cut to the column's width in `font`). A type without a
// text gives an empty text and a warning in the application's log.
QString toEventString(const QFont &font, const LogData &log, bool rich);

// The tool tip of an entry. Qt shows a tool tip that looks like markup as rich
// text, so when it would, the values in it are escaped like in the label.
QString toEventToolTip(const QFont &font, const LogData &log);

// The catalogue text of `id` with its "{name}" placeholders numbered "%1",
// "%2"... in order of first occurrence; a repeated name keeps its number.
QString replaceJsPlaceHolder(StrTable::StringID id);

// `count` null-terminated UTF-8 strings as a list (a null pointer gives a
// null string).
QStringList appendArgs(int count, ...);

// The name of a trigger event; empty for a code it does not know.
QString getTriggerEventString(vanenvk::AgentTriggerEvent event);
