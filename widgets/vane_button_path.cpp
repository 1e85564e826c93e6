/*
 * Shows a folder path as one table row: a flat name button for each path part, with a narrow arrow
 * button between each pair, so names sit at even columns, arrows at odd ones, and m_buttons holds
 * them in that same order. refresh rebuilds the row from a slash-separated string.
 * updateColumnSize then sums the column widths, and when the row is wider than the width recorded
 * at refresh, setChangeFolderBtn shows a folder button whose menu lists the leading names and
 * scrolls to the end. Name clicks and menu picks both pass through signal mappers to
 * slotPathBarClicked, which emits the path up to that column.
 */
#include "widgets/vane_button_path.h"

#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalMapper>
#include <QToolButton>

namespace {

double dpi() {
    return DPIinfo::getInstance().getDPI();
}

// Truncates toward zero: at a factor of 1.5, 6 design pixels give 9 and 7 give 10.
int scaled(int designPixels) {
    return static_cast<int>(designPixels * dpi());
}

} // namespace

VaneButtonPath::VaneButtonPath(QWidget *parent) : QTableWidget(parent) {
    insertRow(0);
    horizontalHeader()->hide();
    // The style's minimum section size would widen the 6-pixel arrow columns
    // and short names, and the overflow sums would not match the row.
    horizontalHeader()->setMinimumSectionSize(0);
    verticalHeader()->hide();
    setShowGrid(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(scaled(28));

    // Parented to the bar so it goes with it.
    auto *menu = new QMenu(this);
    menu->setStyleSheet(getStyleSheet("component.menu"));
    // Hidden until setChangeFolderBtn finds the row too wide; it sits over the row's left end at
    // 1,1.
    m_changeFolderButton = new QToolButton(this);
    m_changeFolderButton->setMenu(menu);
    m_changeFolderButton->setIcon(QIcon(getGlobalImage("folder")));
    m_changeFolderButton->setIconSize(QSize(20, 20));
    // Opens the menu on a press of the button itself.
    m_changeFolderButton->setPopupMode(QToolButton::InstantPopup);
    m_changeFolderButton->hide();
    m_changeFolderButton->setStyleSheet(getStyleSheet("component.button_path_change_folder_btn"));
    m_changeFolderButton->setFixedSize(scaled(26), scaled(26));
    m_changeFolderButton->move(scaled(1), scaled(1));

    m_nameMapper = new QSignalMapper(this);
    m_menuMapper = new QSignalMapper(this);
    // mappedInt carries the number given to setMapping, which is the column of the chosen name.
    const auto mapped = &QSignalMapper::mappedInt;
    connect(m_nameMapper, mapped, this, &VaneButtonPath::slotPathBarClicked);
    connect(m_menuMapper, mapped, this, &VaneButtonPath::slotPathBarClicked);

    setStyleSheet(getStyleSheet("component.button_path"));
}

VaneButtonPath::~VaneButtonPath() = default;

void VaneButtonPath::refresh(QString path) {
    // The horizontal bar's page step, taken as the visible width; updateColumnSize compares the
    // row's total against it.
    m_visibleWidth = horizontalScrollBar()->pageStep();
    m_changeFolderButton->hide();
    // Old entries go, so each overflow builds its menu list afresh.
    m_changeFolderButton->menu()->clear();

    for (QPushButton *button : qAsConst(m_buttons)) {
        delete button;
    }
    m_buttons.clear();
    clear();
    setColumnCount(0);

    // Empty pieces from a leading, trailing or doubled slash are dropped: "/home//user/" gives
    // home and user, so 3 columns.
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The cast picks the no-argument overload of map, which sends the mapping set for the sender.
    const auto map = static_cast<void (QSignalMapper::*)()>(&QSignalMapper::map);
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            auto *arrow = new QPushButton;
            arrow->setFlat(true);
            arrow->setIcon(QIcon(getGlobalImage("bt_next")));
            arrow->setStyleSheet(getStyleSheet("component.button_path_arrow"));
            arrow->setFixedSize(scaled(6), scaled(28));
            m_buttons.append(arrow);
            const int column = columnCount();
            insertColumn(column);
            setCellWidget(0, column, arrow);
        }
        const QString &part = parts[i];
        auto *name = new QPushButton;
        name->setFlat(true);
        // Measured before the style sheet applies, as the design asks.
        const int textWidth = name->fontMetrics().horizontalAdvance(part);
        // A single & would be read as a mnemonic and vanish from the caption; doubling keeps it
        // shown, and getPath folds it back.
        name->setText(QString(part).replace(QLatin1Char('&'), QStringLiteral("&&")));
        name->setStyleSheet(getStyleSheet("component.button_path_name_button"));
        name->setFixedHeight(scaled(26));
        // Pads the measured text by 16 design pixels, then scales: 40 pixels of text at 1.25 give
        // (40 + 16) * 1.25 = 70.
        const int width = static_cast<int>((textWidth + 16) * dpi());
        name->setFixedWidth(width);
        connect(name, &QPushButton::clicked, m_nameMapper, map);
        // Name i sits at column 2 * i, after i arrows: the third name (i = 2) maps to 4.
        m_nameMapper->setMapping(name, 2 * i);
        m_buttons.append(name);
        const int column = columnCount();
        insertColumn(column);
        setCellWidget(0, column, name);
        setColumnWidth(column, width);
    }
    updateColumnSize();
}

void VaneButtonPath::slotUpdatePath(QString path) {
    refresh(path);
}

QString VaneButtonPath::getPath(int index) const {
    QString path;
    // Positions follow m_buttons, so even indexes are names and odd ones are arrows.
    if (index < 0 || index >= m_buttons.size()) {
        return path;
    }
    // Rebuilt from the captions, not the string given to refresh: even positions add the name with
    // && folded back to &, odd positions add a slash. Index 2 over home, arrow, user gives
    // home/user.
    for (int i = 0; i <= index; ++i) {
        if (i % 2 == 1) {
            path += QLatin1Char('/');
            continue;
        }
        QString text = m_buttons[i]->text();
        if (text.contains(QLatin1Char('&'))) {
            text.replace(QStringLiteral("&&"), QStringLiteral("&"));
        }
        path += text;
    }
    return path;
}

void VaneButtonPath::slotPathBarClicked(int btn_id) {
    emit sigUpdatePath(getPath(btn_id));
}

void VaneButtonPath::updateColumnSize() {
    int total = 0;
    for (int column = 0; column < columnCount(); ++column) {
        // Odd columns hold arrows and are set to 6 scaled pixels; every column, arrows included,
        // adds to the total.
        if (column % 2 == 1) {
            setColumnWidth(column, scaled(6));
        }
        total += columnWidth(column);
    }
    // A row exactly as wide as the view still fits; only a wider one brings up the folder button.
    if (total > m_visibleWidth) {
        setChangeFolderBtn(total);
    }
}

void VaneButtonPath::setChangeFolderBtn(int totalWidth) {
    m_changeFolderButton->show();
    // Walks the columns left to right, adding each name to the menu and stopping after the first
    // name whose right edge passes the excess. With an excess of 50, names of 40 and 30 and an
    // arrow of 6, both names are listed: 40 is not past 50, then 46 + 30 = 76 is.
    const int excess = totalWidth - m_visibleWidth;
    int offset = 0;
    QMenu *menu = m_changeFolderButton->menu();
    const auto map = static_cast<void (QSignalMapper::*)()>(&QSignalMapper::map);
    for (int column = 0; column < columnCount(); ++column) {
        const int width = columnWidth(column);
        if (column % 2 == 1) {
            offset += width;
            continue;
        }
        QAction *entry = menu->addAction(m_buttons[column]->text());
        connect(entry, &QAction::triggered, m_menuMapper, map);
        // Mapped by column, the same even number the name button maps to, so both routes emit the
        // same path.
        m_menuMapper->setMapping(entry, column);
        if (offset + width > excess) {
            break;
        }
        offset += width;
    }
    // Scrolls to the right end so the last folders stay in view while the folder button covers the
    // row's left end.
    horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
}
