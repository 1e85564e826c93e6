/*
 * Builds the Full Disk Access warning body: two word-wrapped text rows from the string table on a
 * white background, with no input at all.
 */
#include "ui-agent/input-dialog/full_disk_access_warn_widget.h"

#include "ui-agent/common/str_table.h"
#include "widgets/style_manager.h"

#include <QLabel>
#include <QVBoxLayout>

FullDiskAccessWarnWidget::FullDiskAccessWarnWidget(QWidget *parent) : UserInputWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    for (int row : {200, 204}) {
        auto *label = new QLabel(StrTable::LoadStr(row), this);
        label->setStyleSheet(getStyleSheet("normal_text"));
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    QPalette white = palette();
    white.setBrush(QPalette::All, backgroundRole(), QBrush(Qt::white));
    setPalette(white);
    // The white palette brush is painted behind the labels only because the background is filled
    // automatically.
    setAutoFillBackground(true);
}
