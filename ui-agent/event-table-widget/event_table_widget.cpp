/*
 * Turns activity-log entries into display text and shows them in a widget made of a fixed title
 * row over a body table. For each entry, renderEntry finds the entry's row in the log type table,
 * parses the JSON event and builds the text in the row's plain or rich form. That text is either
 * fixed catalogue text, catalogue text filled by name from the event, or numbered markers filled
 * from the row's listed values. insertLogs puts each newer entry at the top as a label showing the
 * rich text, keeps the entry id and tool tip on the cell's item, and trims the table to kMaxRows.
 * The label font is measured once in initializeTable and reused for every rich text.
 */
#include "ui-agent/event-table-widget/event_table_widget.h"

#include <cmath>
#include <cstdarg>
#include <string>

#include <QDateTime>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTextDocument>
#include <QVBoxLayout>

#include "core/lib/log/logger.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/placeholder_helpers.h"
#include "ui-agent/event-table-widget/log_type_table.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

namespace {

using eventlog::LogTypeRow;
using eventlog::TextForm;
using eventlog::ValueFrom;
using eventlog::ValueSpec;

// Sizes in points, each turned into pixels by scaled(). The rich text is cut to 420, 20 less than
// the 440 event column it sits in. Both tables use the same 440, so the titles line up with the
// rows.
constexpr int kTextWidthPt = 420;
constexpr int kEventColumnPt = 440;
constexpr int kTimeColumnPt = 240;
constexpr int kRowHeightPt = 28;
constexpr int kTitleHeightPt = 30;
constexpr int kMarginPt = 1;
// In a Qt date-time pattern, "hh" without an AP marker gives a 24-hour clock.
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss";

// Multiplies by the factor DPIinfo reports and truncates: 30 at 1.33 gives 39.9, which becomes 39.
int scaled(int points) {
    return int(points * DPIinfo::getInstance().getDPI());
}

StrTable::StringID catalogueId(const char *key) {
    return StrTable::LookupStrID(QString::fromLatin1(key));
}

// Malformed JSON or a top-level array yields an empty object, so every later key lookup is
// undefined and each value renders empty.
QJsonObject parseEvent(const std::string &event) {
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(event.data(), int(event.size())));
    return document.isObject() ? document.object() : QJsonObject();
}

// JSON numbers arrive as doubles; a whole one (sector, inode, exit code) is
// shown with all its digits, never as "1.23457e+06".
QJsonObject wholeNumbersAsText(QJsonObject object, bool escapeText) {
    // Works on its by-value copy. Only whole finite numbers become text, so a fraction such as 2.5
    // stays a number.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue value = it.value();
        if (value.isDouble()) {
            const double number = value.toDouble();
            if (std::isfinite(number) && std::trunc(number) == number) {
                // Precision 0 in 'f' form prints every digit, so 1234567.0 gives "1234567". Adding
                // 0.0 turns -0.0 into 0.0, so it prints as "0".
                it.value() = QString::number(number + 0.0, 'f', 0);
            }
        } else if (escapeText && value.isString()) {
            // Only strings are escaped, because the numbers turned into text above hold nothing
            // but digits and a sign.
            it.value() = value.toString().toHtmlEscaped();
        }
    }
    return object;
}

QString valueText(const ValueSpec &spec, const QJsonObject &object, bool escapeText) {
    // A spec without a key, as empty() builds, reads an undefined value instead of looking one up.
    const QJsonValue value = spec.key ? object.value(QString::fromLatin1(spec.key)) : QJsonValue();
    QString text;
    switch (spec.from) {
    case ValueFrom::Text:
        // toString() gives an empty text for any non-string, so a number under a text() key shows
        // nothing.
        text = value.toString();
        break;
    case ValueFrom::AsNamed:
        // Wraps the value in a one-key object so the same whole-number conversion applies, then
        // converts the result with toSafeString.
        text = toSafeString(wholeNumbersAsText(QJsonObject{{QStringLiteral("v"), value}}, false)
                                .value(QStringLiteral("v")));
        break;
    case ValueFrom::TriggerEvent:
        // toInt(0) yields 0 for a missing or non-numeric value, and triggerEventKey maps 0 to the
        // unknown-event name. These catalogue names return before the escape step.
        return getTriggerEventString(vanenvk::AgentTriggerEvent(value.toInt(0)));
    case ValueFrom::AuthReason:
        // authReasonKey never returns null, so an unlisted code loads the generic internal error
        // text.
        return StrTable::LoadStr(catalogueId(eventlog::authReasonKey(value.toInt(0))));
    case ValueFrom::Empty:
    case ValueFrom::None:
        return QString();
    }
    // Only Text and AsNamed values get here, and they are escaped when the caller asks.
    return escapeText ? text.toHtmlEscaped() : text;
}

// The byte arrays live until the function returns, so the pointers handed to appendArgs stay valid
// during the call.
QStringList listOf(const QStringList &values) {
    // The values travel as UTF-8 strings, as the variadic form takes them.
    QByteArray utf8[eventlog::kMaxValues];
    for (int i = 0; i < values.size() && i < eventlog::kMaxValues; ++i) {
        utf8[i] = values.at(i).toUtf8();
    }
    // appendArgs needs a fixed argument count, so each supported size has its own call. An empty
    // list, or one of more than three values, gives an empty list.
    switch (values.size()) {
    case 1:
        return appendArgs(1, utf8[0].constData());
    case 2:
        return appendArgs(2, utf8[0].constData(), utf8[1].constData());
    case 3:
        return appendArgs(3, utf8[0].constData(), utf8[1].constData(), utf8[2].constData());
    default:
        return appendArgs(0);
    }
}

// `escapeValues` escapes the entry's values in the plain form too, for a tool
// tip that Qt will show as rich text.
QString renderEntry(const QFont &font, const LogData &log, bool rich, bool escapeValues) {
    // An unlisted type logs a warning and yields an empty text, which toEventToolTip then returns
    // without a second render.
    const LogTypeRow *row = eventlog::findLogType(int(log.type));
    if (!row) {
        VANE_LOG(WARNING, AppLogger::kDefaultComponent, "unknown log type: %d", int(log.type));
        return QString();
    }
    const QJsonObject object = parseEvent(log.event);
    const int width = int(kTextWidthPt * DPIinfo::getInstance().getDPI());
    const StrTable::StringID id = catalogueId(row->catalogueKey);

    // A row may use different forms for its plain and rich texts, so the form is picked on each
    // call.
    switch (rich ? row->richForm : row->plainForm) {
    // Fixed texts ignore both the event and the row's values.
    case TextForm::Fixed: {
        const QString text = StrTable::LoadStr(id);
        return rich ? elidedRichText(font, text, width, QStringList()) : text;
    }
    // Named forms fill "{name}" placeholders from the event's own keys and ignore the row's
    // values. The plain text escapes the object's strings only when asked, while the rich path
    // hands elidedRichText the unescaped object.
    case TextForm::Named:
        return rich ? elidedRichText(font, id, width, wholeNumbersAsText(object, false))
                    : formatJsPlaceHolder(id, wholeNumbersAsText(object, escapeValues));
    case TextForm::Numbered:
    // Both numbered forms continue below; they differ only in how the rich text is made.
    case TextForm::FilledFirst:
        break;
    }

    // A kPercentText row's catalogue text is taken as loaded, so the values fill whatever %n
    // markers it already holds. Any other row first has its "{name}" placeholders numbered.
    QString text =
        (row->flags & eventlog::kPercentText) ? StrTable::LoadStr(id) : replaceJsPlaceHolder(id);
    // A missing or non-boolean "cbt" counts as false, so nothing is added.
    if ((row->flags & eventlog::kCbtMark) && object.value(QStringLiteral("cbt")).toBool(false)) {
        text += QStringLiteral(" [CBT]");
    }
    // Only a rich Numbered text has its values coloured. A rich FilledFirst text is filled first
    // and then elided like a fixed one.
    const bool colourValues = rich && row->richForm == TextForm::Numbered;
    // Values that enter markup are escaped here, except where the colouring
    // helper does it itself.
    const bool escape = escapeValues || (rich && !colourValues);
    // Escaping by case: the label's Numbered text leaves it to the colouring helper, the label's
    // FilledFirst text escapes its values, and a plain text escapes only when the markup tool tip
    // asks for it.
    QStringList values;
    // Values are taken in the row's order and stop at the first None spec. An Empty spec still
    // adds an empty value, so its marker is used.
    for (const ValueSpec &spec : row->values) {
        if (spec.from == ValueFrom::None) {
            break;
        }
        values.append(valueText(spec, object, escape));
    }
    // The colouring helper receives the text with its markers still unfilled, together with the
    // values.
    if (colourValues) {
        return elidedRichText(font, text, width, listOf(values));
    }
    // QString::arg fills the lowest remaining marker on each call: "%1 started by %2" with
    // "Nightly" and then "Startup" gives "Nightly started by Startup".
    for (const QString &value : values) {
        text = text.arg(value);
    }
    return rich ? elidedRichText(font, text, width, QStringList()) : text;
}

} // namespace

// Gives both the label text and the plain base of the tool tip; values are never escaped here.
QString toEventString(const QFont &font, const LogData &log, bool rich) {
    return renderEntry(font, log, rich, false);
}

QString toEventToolTip(const QFont &font, const LogData &log) {
    const QString plain = toEventString(font, log, false);
    if (plain.isEmpty()) {
        return plain;
    }
    // Rendered a second time with escaped values. When this form looks like markup, Qt would show
    // it as rich text, so the escaped form is returned; otherwise the raw plain text is.
    const QString escaped = renderEntry(font, log, false, true);
    return Qt::mightBeRichText(escaped) ? escaped : plain;
}

QString replaceJsPlaceHolder(StrTable::StringID id) {
    QString text = StrTable::LoadStr(id);
    for (int n = 1;; ++n) {
        const int open = text.indexOf(QLatin1Char('{'));
        const int close = text.indexOf(QLatin1Char('}'));
        if (open < 0 || close < 0) {
            return text;
        }
        // A "}" before the first "{" takes the rest of the text as the
        // piece; every round removes a "{", so the loop ends.
        const int length = close > open ? close - open + 1 : -1;
        // QString::replace swaps every copy of the piece, which is how a repeated name keeps its
        // number: "{a} to {b} and {a}" becomes "%1 to {b} and %1", then "%1 to %2 and %1".
        text.replace(text.mid(open, length), QLatin1Char('%') + QString::number(n));
    }
}

// count must equal the number of strings passed after it, and each is read as a const char
// pointer.
QStringList appendArgs(int count, ...) {
    QStringList list;
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        list.append(QString::fromUtf8(va_arg(args, const char *)));
    }
    va_end(args);
    return list;
}

QString getTriggerEventString(vanenvk::AgentTriggerEvent event) {
    // An unlisted code gives a null key and so an empty name.
    const char *key = eventlog::triggerEventKey(int(event));
    return key ? StrTable::LoadStr(catalogueId(key)) : QString();
}

// Both tables must exist before the layout adds them, with the titles above the body.
EventTableWidget::EventTableWidget(QWidget *parent) : QWidget(parent) {
    initializeTitles();
    initializeTable();
    m_layout = new QVBoxLayout(this);
    const int margin = scaled(kMarginPt);
    m_layout->setContentsMargins(margin, margin, margin, margin);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_titleTable);
    m_layout->addWidget(m_table);
    // The ID selector in the style sheet matches only this object name, so the border frames this
    // widget without reaching its child tables.
    setObjectName(QStringLiteral("QUEUETABLEWIDGET"));
    setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(
        QStringLiteral("QWidget#QUEUETABLEWIDGET { border: 1px solid #8FB3CC; }")));
}

EventTableWidget::~EventTableWidget() = default;

void EventTableWidget::initializeTitles() {
    // A one-row, two-column table serves as the header, since the body table hides its own
    // headers.
    m_titleTable = new QTableWidget(1, 2, this);
    m_titleTable->setContentsMargins(0, 0, 0, 0);
    m_titleTable->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_titleTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_titleTable->horizontalScrollBar()->setEnabled(false);
    m_titleTable->setFocusPolicy(Qt::NoFocus);
    m_titleTable->horizontalHeader()->setVisible(false);
    m_titleTable->verticalHeader()->setVisible(false);
    m_titleTable->setSelectionMode(QAbstractItemView::NoSelection);
    m_titleTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_titleTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    m_titleTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    // Fixed widths: the first matches the body's event column, while the body's time column
    // stretches instead.
    m_titleTable->setColumnWidth(0, scaled(kEventColumnPt));
    m_titleTable->setColumnWidth(1, scaled(kTimeColumnPt));
    m_titleTable->verticalHeader()->setDefaultSectionSize(scaled(kRowHeightPt));
    m_titleTable->setShowGrid(false);
    m_titleTable->setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral(
        "QTableWidget { background-color: #8FB3CC; color: #FFFFFF; padding: 0px; margin: 0px; "
        "border: none; padding-left: 8px; }")));
    m_titleTable->setItem(0, 0, new QTableWidgetItem(StrTable::LoadStr(catalogueId("desc_event"))));
    m_titleTable->setItem(0, 1, new QTableWidgetItem(StrTable::LoadStr(catalogueId("desc_time"))));
    // The title table is fixed at 30 points around its single 28-point row.
    m_titleTable->setFixedHeight(scaled(kTitleHeightPt));
}

void EventTableWidget::initializeTable() {
    m_table = new QTableWidget(0, 2, this);
    {
        // The labels of the rows take this style; their font is the one the
        // rich texts must be measured in.
        QLabel probe;
        probe.setStyleSheet(getStyleSheet("component.lineedit_label", false));
        // Unpolishing and polishing applies the style sheet at once, so font() reports the styled
        // font rather than the default. The probe is destroyed when the block ends.
        probe.style()->unpolish(&probe);
        probe.style()->polish(&probe);
        probe.update();
        m_textFont = probe.font();
    }
    m_table->setContentsMargins(0, 0, 0, 0);
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->horizontalScrollBar()->setEnabled(false);
    m_table->horizontalHeader()->setVisible(false);
    m_table->verticalHeader()->setVisible(false);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Item texts too long for their cell, such as the time, lose their start rather than their
    // end.
    m_table->setTextElideMode(Qt::ElideLeft);
    m_table->setWordWrap(false);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    m_table->setColumnWidth(0, scaled(kEventColumnPt));
    // The time column takes whatever width the event column leaves.
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_table->verticalHeader()->setDefaultSectionSize(scaled(kRowHeightPt));
    m_table->setShowGrid(false);
    // The grid is hidden, so the bottom border on each item draws the row separators.
    m_table->setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral(
        "QTableWidget { outline: none; background-color: white; color: #505A64; padding: 0px; "
        "margin: 0px; border: none; padding-left: 8px; } "
        "QTableWidget::item { border-bottom: 1px solid #EBF0F5; }")));
    m_table->verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar", false));
}

// Each entry is checked against the current top row, which every insertion replaces. With 57 on
// top, entries 56, 57 and 58 skip the first two and put 58 on top. Input in descending order keeps
// only its first entry.
void EventTableWidget::insertLogs(QVector<LogData> logs) {
    for (const LogData &log : logs) {
        const int id = int(log.id);
        if (m_table->rowCount() > 0) {
            const QTableWidgetItem *top = m_table->item(0, 0);
            if (top && top->data(Qt::UserRole).toInt() >= id) {
                continue;
            }
        }
        // New rows go to the top, so ascending input leaves the newest entry first.
        m_table->insertRow(0);

        auto *label = new QLabel;
        label->setStyleSheet(getStyleSheet("component.lineedit_label", false));
        label->setText(toEventString(m_textFont, log, true));
        label->setOpenExternalLinks(true);

        auto *textItem = new QTableWidgetItem;
        m_table->setItem(0, 0, textItem);
        // The label covers the cell; the item beneath it carries the tool tip and the id that the
        // skip check reads.
        m_table->setCellWidget(0, 0, label);
        textItem->setData(Qt::ToolTipRole, toEventToolTip(m_textFont, log));
        textItem->setData(Qt::UserRole, id);

        // The time is cast to an unsigned 32-bit value, so it is read as seconds that are never
        // negative, and it is shown in local time.
        const QString time = QDateTime::fromSecsSinceEpoch(qint64(quint32(log.time)))
                                 .toString(QLatin1String(kTimeFormat));
        auto *timeItem = new QTableWidgetItem;
        m_table->setItem(0, 1, timeItem);
        timeItem->setData(Qt::DisplayRole, time);
        timeItem->setData(Qt::ToolTipRole, time);
    }
    // Trimming after the loop drops the oldest rows at the bottom: 98 rows plus 5 new ones make
    // 103, and the last three are removed.
    if (m_table->rowCount() > kMaxRows) {
        m_table->setRowCount(kMaxRows);
    }
}

void EventTableWidget::clearLogs() {
    // clear() deletes the items but keeps the row count, so setRowCount(0) is needed as well.
    // Afterwards the skip check finds no top row, and the next insert accepts any id.
    m_table->clear();
    m_table->setRowCount(0);
}
