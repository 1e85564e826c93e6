/*
 * Lays out the secure-level page as a title and a description, then a picture beside two numbered
 * steps. The first step's text is given a fixed width and a matching minimum height. The second
 * step holds a text, a small picture and a note. The page is built once in the constructor and has
 * no input of its own.
 */
#include "ui-agent/privilege-wizard/secure_level_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/privilege-wizard/privilege_page_parts.h"
#include "widgets/dpi_info.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace privilegepage;

namespace {

// Each call returns a new layout with 5-point margins; the layout is owned only after setLayout.
QVBoxLayout *textColumn() {
    auto *column = new QVBoxLayout;
    const int margin = scaled(5);
    column->setContentsMargins(margin, margin, margin, margin);
    return column;
}

} // namespace

SecureLevelWidget::SecureLevelWidget(QWidget *parent) : QWidget(parent) {
    initUI();
    initLayout();
}

// Left empty: every widget on this page is made in initLayout.
void SecureLevelWidget::initUI() {}

void SecureLevelWidget::initLayout() {
    auto *outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignTop);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(titleLabel(257, this));
    outer->addSpacing(scaled(20));
    outer->addWidget(descLabel(StrTable::LoadStr(260), this));
    outer->addSpacing(scaled(20));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The picture is scaled into a box of 340 by 300 points.
    QLabel *picture = imageLabel("permission_reduced_security", 340, 300, this);
    picture->setObjectName(QStringLiteral("illustration"));
    row->addWidget(picture, 0, Qt::AlignTop);
    row->addSpacing(scaled(20));

    auto *steps = new QVBoxLayout;
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(0);

    auto *firstText = new QWidget(this);
    QVBoxLayout *first = textColumn();
    firstText->setLayout(first);
    // The label's own line height: a squeezed one made the label too short
    // for its last line.
    QLabel *restart = descLabel(StrTable::LoadStr(263), this);
    restart->setFixedWidth(scaled(260));
    // The page stack does not pass a wrapped text's height on: the label asks
    // for every line it needs in its own font.
    restart->ensurePolished();
    // ensurePolished applies the style sheet's font first, so heightForWidth measures with the
    // real font. It measures at the same 260 points as the fixed width, so the minimum height fits
    // every wrapped line.
    restart->setMinimumHeight(restart->heightForWidth(scaled(260)));
    first->addWidget(restart);
    QBoxLayout *firstStep = stepRow("number_one", firstText, this);
    firstStep->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    steps->addLayout(firstStep);
    steps->addSpacing(scaled(20));

    auto *secondText = new QWidget(this);
    QVBoxLayout *second = textColumn();
    secondText->setLayout(second);
    second->addWidget(descLabel(StrTable::LoadStr(259), this));
    second->addSpacing(scaled(10));
    second->addWidget(imageLabel("permission_qrcode", 64, 64, this), 0,
                      Qt::AlignLeft | Qt::AlignTop);
    second->addSpacing(scaled(10));
    auto *note = new QLabel(noteText(262), this);
    note->setWordWrap(true);
    note->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    second->addWidget(note);
    QBoxLayout *secondStep = stepRow("number_two", secondText, this);
    secondStep->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    steps->addLayout(secondStep);
    // The stretch keeps both steps at the top when the row is taller than they are.
    steps->addStretch();
    // Stretch factor 1 gives any spare width to the steps, while the picture keeps its size.
    row->addLayout(steps, 1);
    outer->addLayout(row);
}
