/*
 * Lays out the privilege wizard's Full Disk Access page with the privilegepage helpers. The page
 * has a title and a description, then an illustration beside numbered steps. The code argument
 * chooses the picture, the version line and whether a lock step appears; only initLayout reads it.
 */
#include "ui-agent/privilege-wizard/full_disk_access_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/privilege-wizard/privilege_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace privilegepage;

namespace {

// From macOS 13 on the pane is unlocked already and looks different.
bool newSettings(int code) {
    return code > 3;
}

} // namespace

FullDiskAccessWidget::FullDiskAccessWidget(int code, QWidget *parent) : QWidget(parent) {
    initUI(code);
    initLayout(code);
}

// Empty; every widget is made in initLayout.
void FullDiskAccessWidget::initUI(int) {}

void FullDiskAccessWidget::initLayout(int code) {
    auto *outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignTop);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(titleLabel(268, this));
    outer->addSpacing(scaled(20));
    outer->addWidget(descLabel(StrTable::LoadStr(244), this));
    outer->addSpacing(scaled(20));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QLabel *picture =
        imageLabel(newSettings(code) ? "permission_fda_13" : "permission_fda", 340, 300, this);
    picture->setObjectName(QStringLiteral("illustration"));
    row->addWidget(picture, 0, Qt::AlignTop);
    row->addSpacing(scaled(20));

    auto *steps = new QVBoxLayout;
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(0);
    QLabel *version = descLabel(StrTable::LoadStr(newSettings(code) ? 243 : 241), this);
    version->setObjectName(QStringLiteral("version"));
    steps->addWidget(version);
    steps->addSpacing(scaled(15));
    // The first step's catalogue row marks where the link to the Privacy pane's Full Disk Access
    // page opens and closes.
    steps->addLayout(stepRow(
        "number_one",
        descLabel(paneLink(249, QStringLiteral("x-apple.systempreferences:com.apple.preference."
                                               "security?Privacy_AllFiles")),
                  this),
        this));
    steps->addSpacing(scaled(15));
    // Codes above 3 give two steps; lower codes insert the lock step before the last one, giving
    // three. Code 4 gets two steps and the _13 picture; code 3 gets three steps and the older
    // picture.
    if (newSettings(code)) {
        steps->addLayout(stepRow("number_two", descLabel(StrTable::LoadStr(246), this), this));
    } else {
        steps->addLayout(stepRow("number_two", descLabel(lockStep(), this), this));
        steps->addSpacing(scaled(15));
        steps->addLayout(stepRow("number_three", descLabel(StrTable::LoadStr(246), this), this));
    }
    // The stretch keeps the steps at the top when the picture is taller.
    steps->addStretch();
    row->addLayout(steps, 1);
    outer->addLayout(row);
}
