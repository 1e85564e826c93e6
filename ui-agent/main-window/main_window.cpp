/*
 * Assembles the status window from the status panel, a fold header and the event table, and passes
 * status updates and log changes on to them. The header's click toggles m_expanded, which drives
 * the arrow, the table's visibility and the window's fixed size together. setBlock runs a modal
 * processing sheet over a mask in a nested loop, guarded so that only one loop runs at a time.
 */
#include "ui-agent/main-window/main_window.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/event-table-widget/event_table_widget.h"
#include "ui-agent/main-window/expanded_header.h"
#include "ui-agent/main-window/main_status_widget.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"
#include "widgets/vane_screen_fit.h"

#include <QKeyEvent>
#include <QVBoxLayout>

namespace {

constexpr int kRowAppName = 9;
constexpr int kRowRecentActivities = 90;
constexpr int kRowDisconnecting = 117;

constexpr int kWidth = 720;
constexpr int kExpandedHeight = 485;
// At unit scale the two heights differ by 280, the event table's fixed height, so folding removes
// exactly the table.
constexpr int kCollapsedHeight = 205;

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

// The children are created without a parent; adding them to the layout in initialize gives them
// one.
MainWindow::MainWindow(QWidget *parent) : QWidget(parent) {
    setWindowTitle(StrTable::LoadStr(kRowAppName));
    m_statusWidget = new MainStatusWidget;
    m_eventTable = new EventTableWidget;
    m_header = new ExpandedHeader;
    m_blockSheet = new VaneMessageSheet(VaneMessageSheet::Processing,
                                        StrTable::LoadStr(kRowDisconnecting), this);
    m_header->setTitle(StrTable::LoadStr(kRowRecentActivities));
    // The sheet starts hidden; exec in setBlock shows it.
    m_blockSheet->hide();
    initialize();
}

void MainWindow::initialize() {
    QPalette background = palette();
    background.setBrush(QPalette::All, backgroundRole(), QBrush(QColor("white"), Qt::SolidPattern));
    setPalette(background);
    setAutoFillBackground(true);

    // On a screen smaller than the window its content scrolls.
    auto *layout = new QVBoxLayout(VaneScreenFit::install(this));
    layout->addWidget(m_statusWidget);
    layout->addSpacing(scaled(4));
    layout->addWidget(m_header);
    layout->addSpacing(scaled(4));
    layout->addWidget(m_eventTable);
    layout->setSpacing(0);
    layout->setContentsMargins(scaled(20), scaled(10), scaled(20), scaled(5));

    connect(m_header, &ExpandedHeader::clicked, this, &MainWindow::slotExpandBtnClicked);

    m_statusWidget->setFixedHeight(scaled(150));
    m_eventTable->setFixedHeight(scaled(280));
    // Sizes the window for the starting state, which is expanded.
    fixWindowSize();
}

void MainWindow::fixWindowSize() {
    setFixedSize(scaled(kWidth), scaled(m_expanded ? kExpandedHeight : kCollapsedHeight));
}

void MainWindow::updateStatus(const ServiceStatus &status, const PObject &content) {
    m_statusWidget->updateStatus(status, content);
}

void MainWindow::insertLog(QVector<LogData> logs) {
    m_eventTable->insertLogs(logs);
}

void MainWindow::clearLogs() {
    m_eventTable->clearLogs();
}

void MainWindow::setBlock(bool block) {
    if (!block) {
        // Ends the nested loop of a running exec, which then returns inside the earlier
        // setBlock(true) call.
        m_blockSheet->quit();
        return;
    }
    // Already blocking: a second loop would replace the running one's.
    if (m_blocking) {
        return;
    }
    // One mask for the window's life; it shows and hides with the sheet.
    if (!m_masked) {
        VaneMask::createMask(m_blockSheet, this, QColor(0, 0, 0, 20));
        m_masked = true;
    }
    m_blocking = true;
    m_blockSheet->exec();
    // Cleared only after exec returns, so a setBlock(true) made while the sheet runs returns at
    // once.
    m_blocking = false;
}

void MainWindow::slotExpandBtnClicked() {
    // The three steps below follow the flag, so the arrow, the table and the window size agree.
    m_expanded = !m_expanded;
    m_header->setExpanded(m_expanded);
    m_eventTable->setVisible(m_expanded);
    fixWindowSize();
}

void MainWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        close();
    }
    // Every key ends here: the window has no other shortcut.
    event->accept();
}
