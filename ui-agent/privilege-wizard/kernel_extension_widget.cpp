/*
 * Lays out the privilege wizard's kernel extension page with the privilegepage helpers. The page
 * has a title, a description and an optional restart note, then an illustration beside numbered
 * steps. The code decides the note, the picture and the number of steps.
 */
#include "ui-agent/privilege-wizard/kernel_extension_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/privilege-wizard/privilege_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace privilegepage;

namespace {

constexpr int kMacOS10 = 1;

bool newSettings(int code) {
    return code > 3;
}

} // namespace

KernelExtensionWidget::KernelExtensionWidget(int code, QWidget *parent) : QWidget(parent) {
    initUI(code);
    initLayout(code);
}

void KernelExtensionWidget::initUI(int) {}

void KernelExtensionWidget::initLayout(int code) {
    auto *outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignTop);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QLabel *title = titleLabel(257, this);
    // The title's height is fixed at 24 points, unlike the Full Disk Access title.
    title->setFixedHeight(scaled(24));
    outer->addWidget(title);
    outer->addSpacing(scaled(20));
    outer->addWidget(descLabel(StrTable::LoadStr(252), this));
    // Before macOS 11 an approved extension loads at once.
    if (code != kMacOS10) {
        outer->addSpacing(scaled(20));
        QLabel *restart = descLabel(StrTable::LoadStr(254), this);
        restart->setObjectName(QStringLiteral("restart"));
        outer->addWidget(restart);
    }
    outer->addSpacing(scaled(20));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Codes 1 to 3 get the older picture and three steps, and only code 1 also drops the restart
    // note. Codes above 3 get the newer picture, the note and two steps.
    QLabel *picture =
        imageLabel(newSettings(code) ? "permission_kext_13" : "permission_kext", 340, 300, this);
    picture->setObjectName(QStringLiteral("illustration"));
    row->addWidget(picture, 0, Qt::AlignTop);
    row->addSpacing(scaled(20));

    auto *steps = new QVBoxLayout;
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(0);
    // The first step links to the General page of the Security pane.
    steps->addLayout(stepRow(
        "number_one",
        descLabel(paneLink(256, QStringLiteral(
                                    "x-apple.systempreferences:com.apple.preference.security?General")),
                  this),
        this));
    steps->addSpacing(scaled(15));
    if (newSettings(code)) {
        steps->addLayout(stepRow("number_two", descLabel(StrTable::LoadStr(255), this), this));
    } else {
        // Older layouts add the lock step before the approval step.
        steps->addLayout(stepRow("number_two", descLabel(lockStep(), this), this));
        steps->addSpacing(scaled(15));
        steps->addLayout(stepRow("number_three", descLabel(StrTable::LoadStr(255), this), this));
    }
    // Keeps the steps at the top of the row.
    steps->addStretch();
    row->addLayout(steps, 1);
    outer->addLayout(row);
}
