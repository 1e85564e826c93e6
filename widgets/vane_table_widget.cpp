/*
 * A list table built from a header strip above a row table. A hidden QTableWidget only supplies
 * header labels, with one empty end section, to a standalone QHeaderView held in a bar-less scroll
 * area. Dragging that header resizes the rows' sections, scrolling the rows sideways moves the
 * strip, and each resize of the row table gives ratio columns their share of the free width.
 */
#include "widgets/vane_table_widget.h"

#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

double dpi() {
    return DPIinfo::getInstance().getDPI();
}

// Design pixels times getDPI(), truncated toward zero: 28 at 1.25 gives 35.
int scaled(int designPixels) {
    return static_cast<int>(designPixels * dpi());
}

} // namespace

// Returns the new column's index, 0 for the first.
int VaneTableColumnsInfo::addColumn(const QString &name, int width, bool resizable, double ratio) {
    m_columns.append(ColumnInfo{name, width, resizable, ratio});
    return m_columns.size() - 1;
}

ResizeSignalTableWidget::ResizeSignalTableWidget(int rows, int columns)
    : QTableWidget(rows, columns) {}

// Listeners hear of the new size before QTableWidget handles the resize.
void ResizeSignalTableWidget::resizeEvent(QResizeEvent *event) {
    emit sigResized(event->size());
    QTableWidget::resizeEvent(event);
}

VaneTableWidget::VaneTableWidget(const VaneTableColumnsInfo &columns, QWidget *parent)
    : QWidget(parent), m_columns(columns) {
    initailze();
}

void VaneTableWidget::initailze() {
    const QVector<VaneTableColumnsInfo::ColumnInfo> &columns = m_columns.columns();
    const int n = columns.size();
    QStringList labels;
    for (const auto &column : columns) {
        labels << column.name;
    }
    // One unlabeled section more than there are columns closes the header.
    labels << QString();

    // Never shown: its model carries the header labels.
    m_headerModelTable = new QTableWidget(0, n + 1, this);
    m_headerModelTable->hide();
    m_headerModelTable->setHorizontalHeaderLabels(labels);

    m_header = new QHeaderView(Qt::Horizontal);
    // The visible header shares the hidden table's model, and with it the labels.
    m_header->setModel(m_headerModelTable->model());
    m_header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_header->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_header->setStyleSheet(getStyleSheet("component.table_header"));
    // Always wider than the strip that shows it.
    m_header->setFixedSize(scaled(20000), scaled(30));

    m_table = new ResizeSignalTableWidget(0, n);
    QHeaderView *rowHeader = m_table->horizontalHeader();
    QHeaderView *modelHeader = m_headerModelTable->horizontalHeader();
    // The style's minimum section size would widen the 12-pixel end section
    // and narrow columns, and header and rows would no longer line up.
    for (QHeaderView *header : {m_header, rowHeader, modelHeader}) {
        header->setMinimumSectionSize(0);
    }
    // Each column gets the same scaled width in all three headers, 120 at 1.5 giving 180; only
    // resizable ones can be dragged.
    for (int i = 0; i < n; ++i) {
        const int width = scaled(columns[i].width);
        m_header->resizeSection(i, width);
        modelHeader->resizeSection(i, width);
        rowHeader->resizeSection(i, width);
        const QHeaderView::ResizeMode mode =
            columns[i].resizable ? QHeaderView::Interactive : QHeaderView::Fixed;
        m_header->setSectionResizeMode(i, mode);
        rowHeader->setSectionResizeMode(i, mode);
    }
    // The end section is 12 pixels, not scaled, and exists only in the visible and model headers.
    m_header->resizeSection(n, 12);
    modelHeader->resizeSection(n, 12);
    m_header->setSectionResizeMode(n, QHeaderView::Fixed);

    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The rows show no header of their own; the strip stands in for it.
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_table->verticalScrollBar()->hide();
    m_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->verticalHeader()->setDefaultSectionSize(scaled(28));
    m_table->setStyleSheet(getStyleSheet("component.table") + getStyleSheet("component.scrollbar"));
    m_table->setShowGrid(false);

    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);

    m_headerStrip = new QScrollArea;
    m_headerStrip->setFixedHeight(scaled(30));
    m_headerStrip->setFocusPolicy(Qt::NoFocus);
    m_headerStrip->setWidget(m_header);
    // The strip moves only through the connection that copies the table's horizontal scroll value
    // to it.
    m_headerStrip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_headerStrip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_headerStrip->setStyleSheet(QStringLiteral("QScrollArea { border: none; }"));

    m_layout->addWidget(m_headerStrip);
    m_layout->addWidget(m_table);

    // A drag in the visible header reaches the rows through slotSectionResized.
    connect(m_header, &QHeaderView::sectionResized, this, &VaneTableWidget::slotSectionResized);
    connect(m_table->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &VaneTableWidget::slotVerticalScrollRangeChanged);
    connect(m_table->horizontalScrollBar(), &QScrollBar::valueChanged,
            m_headerStrip->horizontalScrollBar(), &QScrollBar::setValue);
    connect(m_table, &ResizeSignalTableWidget::sigResized, this,
            &VaneTableWidget::slotTableResized);
}

void VaneTableWidget::slotSectionResized(int index, int, int new_size) {
    m_table->horizontalHeader()->resizeSection(index, new_size);
}

void VaneTableWidget::slotVerticalScrollRangeChanged(int, int max) {
    // The bar shows only when rows overflow: a maximum of 0 means all fit.
    m_table->verticalScrollBar()->setHidden(max == 0);
}

// Fixed columns and those with ratio 0 count their scaled widths as taken; each ratio column gets
// ratio times the rest, never less than its own scaled width, which the rest does not exclude. At
// DPI 1, a 600 pixel table with fixed columns of 100 and 100 leaves 400, so ratio 0.5 with least
// 150 gets 200; at 400 pixels it gets 150, not 100.
void VaneTableWidget::slotTableResized(QSize size) {
    const QVector<VaneTableColumnsInfo::ColumnInfo> &columns = m_columns.columns();
    int fixedSum = 0;
    for (const auto &column : columns) {
        if (!column.resizable || column.ratio == 0.0) {
            fixedSum += column.width;
        }
    }
    const int freeWidth = static_cast<int>(size.width() - fixedSum * dpi());
    for (int i = 0; i < columns.size(); ++i) {
        const auto &column = columns[i];
        if (!column.resizable || column.ratio == 0.0) {
            continue;
        }
        const int share = static_cast<int>(column.ratio * freeWidth);
        const double least = column.width * dpi();
        // Resizing the visible header's section reaches the rows through sectionResized.
        m_header->resizeSection(i, share >= least ? share : static_cast<int>(least));
    }
}
