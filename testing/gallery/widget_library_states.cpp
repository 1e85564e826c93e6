// Gallery states of the widget library's larger widgets: paging bar, path
// bar, tree, line edit, filter bar, table, calendar and countdown box.

#include "testing/gallery/gallery.h"

#include "widgets/vane_button_path.h"
#include "widgets/vane_calander_view.h"
#include "widgets/vane_countdown_message_box.h"
#include "widgets/vane_filter_bar.h"
#include "widgets/vane_line_edit.h"
#include "widgets/vane_paging_bar.h"
#include "widgets/vane_table_widget.h"
#include "widgets/vane_tree_widget.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Gives each state a white ground: the style rule is keyed to the object name, so it colours only
// this page and not its child widgets. The resize fixes the size of the captured area.
QWidget *page(int width, int height) {
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("galleryPage"));
    w->setStyleSheet(QStringLiteral("QWidget#galleryPage { background-color: #ffffff; }"));
    w->resize(width, height);
    return w;
}

// Page 4 of 7 with two footer texts, and a line edit in its error look.
const gallery::GalleryState pagingAndFields("widgets_paging_fields", [] {
    QWidget *w = page(760, 200);
    auto *column = new QVBoxLayout(w);
    // The model is parented to the page, so it is deleted together with the page.
    auto *model = new VanePagingModel(50, w);
    auto *bar = new VanePagingBar(model);
    bar->setItemCount(320);
    bar->setPage(4);
    bar->setFooterInfos({{QStringLiteral("320 items"), 0}, {QStringLiteral("Page 4"), 0}});
    column->addWidget(bar);
    auto *edit = new VaneLineEdit;
    edit->getPreLabel()->setText(QStringLiteral("Keep versions for "));
    edit->getPostLabel()->setText(QStringLiteral(" days"));
    // A negative day count, together with setError(true), shows the error look on a value that
    // plainly reads as wrong.
    edit->getLineEdit()->setText(QStringLiteral("-3"));
    edit->setError(true);
    column->addWidget(edit);
    auto *filter = new VaneFilterBar;
    filter->setPlaceholderText(QStringLiteral("Search"));
    // The menu is parented to the filter bar, so it lives as long as the bar.
    auto *menu = new QMenu(filter);
    menu->addAction(QStringLiteral("Name"));
    filter->setMenu(menu);
    column->addWidget(filter);
    auto *path = new VaneButtonPath;
    column->addWidget(path);
    // The path bar measures its visible width, so fill it once it is laid out.
    QTimer::singleShot(0, path, [path] { path->refresh(QStringLiteral("/Users/ann/R&D/2024")); });
    // The stretch keeps the four rows at the top of the 200-pixel page instead of spreading them
    // over its height.
    column->addStretch(1);
    return w;
});

// A checkable tree with its top item expanded and its first child current, beside a two-column
// table of three rows.
const gallery::GalleryState treeAndTable("widgets_tree_table", [] {
    QWidget *w = page(640, 360);
    auto *row = new QHBoxLayout(w);
    auto *tree = new VaneTreeWidget;
    tree->setHeaderHidden(true);
    tree->setBackgroundColor(QColor(QStringLiteral("#e8f3fc")), QColor(QStringLiteral("#f4f5f6")));
    auto *home = new QTreeWidgetItem(tree, QStringList{QStringLiteral("ann")});
    // Only the top item is checked and its children are unchecked, so both check states show in
    // one picture.
    home->setFlags(home->flags() | Qt::ItemIsUserCheckable);
    home->setCheckState(0, Qt::Checked);
    for (const char *name : {"Documents", "Pictures", "Music"}) {
        auto *child = new QTreeWidgetItem(home, QStringList{QString::fromLatin1(name)});
        child->setFlags(child->flags() | Qt::ItemIsUserCheckable);
        child->setCheckState(0, Qt::Unchecked);
    }
    home->setExpanded(true);
    // Selecting the first child after the expand shows the current-item highlight on a visible
    // row.
    tree->setCurrentItem(home->child(0));
    row->addWidget(tree);
    VaneTableColumnsInfo columns;
    columns.addColumn(QStringLiteral("Name"), 120, true, 1.0);
    columns.addColumn(QStringLiteral("Size"), 80, false, 0.0);
    auto *table = new VaneTableWidget(columns);
    // setItem adds no rows of its own, so the three rows are made before the cells are filled.
    table->getTable()->setRowCount(3);
    const char *cells[][2] = {{"Report.pdf", "2 MB"}, {"Budget.xlsx", "80 KB"}, {"a.txt", "1 KB"}};
    // Each row and column index is also the index into cells, so the table fills row by row from
    // that array.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 2; ++c) {
            table->getTable()->setItem(r, c, new QTableWidgetItem(QString::fromLatin1(cells[r][c])));
        }
    }
    row->addWidget(table);
    return w;
});

// The view is a top-level widget of its own, with no page around it, sized to 280 by 260.
const gallery::GalleryState calendar("widgets_calendar", [] {
    auto *view = new VaneCalanderView;
    view->setCurrentPage(2024, 3);
    view->resize(280, 260);
    // The cast makes the lambda return QWidget *, the same as the states that return a page.
    return static_cast<QWidget *>(view);
});

const gallery::GalleryState countdown("widgets_countdown_box", [] {
    auto *box = new VaneCountdownMessageBox(10);
    box->setText(QStringLiteral("The Mac restarts to finish the restore."));
    // The box is returned as it is, with no page around it, so the picture shows the box alone.
    return static_cast<QWidget *>(box);
});

} // namespace
