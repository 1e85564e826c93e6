/*
 * Builds the footer that pages a list and keeps it in step with a VanePagingModel. The bar shows
 * five page buttons with the current page in the middle one. setPage sets their labels and enabled
 * states, and those of the arrow buttons, from the model's page count, then writes the page back
 * to the model. The click slots work out a target page, call setPage and then emit sigPageChanged,
 * while setItemCount and setPage emit nothing. Footer labels are laid out from right to left
 * beside the refresh button, and they are reused, added or dropped to match the list they are
 * given.
 */
#include "widgets/vane_paging_bar.h"

#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_icon_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalMapper>

#include <algorithm>

namespace {

// Multiplies by the DPI factor and truncates toward zero; a factor of 1.5 turns 27 into 40.
int scaled(int designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

VaneIconButton *arrowButton(const char *image, const char *tipKey) {
    auto *button = new VaneIconButton(QString::fromLatin1(image));
    button->setToolTip(ComponentStrings::getInstance().getString(QString::fromLatin1(tipKey)));
    return button;
}

} // namespace

VanePagingModel::VanePagingModel(int rowLimit, QObject *parent)
    : QObject(parent), m_rowLimit(rowLimit) {}

int VanePagingModel::pageCount() const {
    // Ceiling division; 23 items at 10 rows gives 2 + 1 = 3 pages. Zero items gives 0, which is
    // raised to 1 so there is always a page 1. The row limit must be positive.
    const int pages = m_itemCount / m_rowLimit + (m_itemCount % m_rowLimit != 0 ? 1 : 0);
    return std::max(pages, 1);
}

int VanePagingModel::startItem() const {
    // Zero-based index of the first item on the current page; page 3 at 10 rows starts at item 20.
    return (m_nowPage - 1) * m_rowLimit;
}

VanePagingBar::VanePagingBar(VanePagingModel *model, QWidget *parent)
    : QWidget(parent), m_model(model) {
    // Puts the model at page 1 with no items, dropping any state it held before.
    m_model->setNowPage(1);
    m_model->setItemCount(0);

    m_firstButton = arrowButton("bt_pagebar_backend", "first_page");
    m_prev5Button = arrowButton("bt_pagebar_back", "prev_5_pages");
    m_lastButton = arrowButton("bt_pagebar_nextend", "last_page");
    m_next5Button = arrowButton("bt_pagebar_next", "next_5_pages");

    m_mapper = new QSignalMapper(this);
    m_mainLayout = new QHBoxLayout;
    m_mainLayout->setSpacing(0);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->addSpacing(scaled(50));
    m_mainLayout->addWidget(m_firstButton, 0, Qt::AlignLeft);
    m_mainLayout->addWidget(m_prev5Button, 0, Qt::AlignLeft);
    m_mainLayout->addStretch(0);
    // Index 2 gets the selected style because setPage always puts the current page on the middle
    // button.
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            m_mainLayout->addSpacing(scaled(4));
        }
        m_pageButtons[i] =
            new VaneButton(QString(), i == 2 ? VaneButtonSelectPaging : VaneButtonNonselectPaging);
        m_pageButtons[i]->setFixedHeight(scaled(27));
        m_pageButtons[i]->setMinimumWidth(scaled(28));
        m_mainLayout->addWidget(m_pageButtons[i], 0, Qt::AlignHCenter);
        // The mapper turns each button's click into that button's index, 0 to 4, and delivers it
        // to pageClick through mappedInt.
        connect(m_pageButtons[i], &QPushButton::clicked, m_mapper,
                static_cast<void (QSignalMapper::*)()>(&QSignalMapper::map));
        m_mapper->setMapping(m_pageButtons[i], i);
    }
    m_mainLayout->addStretch(0);
    // Until setPage runs, only the middle button has a label.
    m_pageButtons[2]->setText(QStringLiteral("1"));
    connect(m_mapper, &QSignalMapper::mappedInt, this, &VanePagingBar::pageClick);
    m_mainLayout->addWidget(m_next5Button, 0, Qt::AlignRight);
    m_mainLayout->addWidget(m_lastButton, 0, Qt::AlignRight);

    m_refreshButton = new VaneIconButton(QStringLiteral("bt_pagebar_refresh"));
    m_refreshButton->setAccessibleName(
        ComponentStrings::getInstance().getString(QStringLiteral("pagebar_refresh")));
    m_refreshButton->setFixedSize(scaled(24), scaled(24));

    // Right to left, so the refresh button stays at the right end and the
    // footer texts line up to its left.
    m_footerLayout = new QHBoxLayout;
    m_footerLayout->setDirection(QBoxLayout::RightToLeft);
    m_footerLayout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_footerLayout->setSpacing(0);
    m_footerLayout->setContentsMargins(0, scaled(2), 0, 0);
    m_footerLayout->addWidget(m_refreshButton, 0, Qt::AlignCenter);

    m_mainLayout->addSpacing(scaled(50));
    m_mainLayout->addLayout(m_footerLayout);

    auto *border = new QWidget;
    border->setLayout(m_mainLayout);
    border->setObjectName(QStringLiteral("PAGINGBARBORDER"));
    border->setStyleSheet(getStyleSheet("component.paging_bar_border"));
    border->setFixedHeight(scaled(29));

    auto *own = new QHBoxLayout(this);
    own->setSpacing(0);
    own->setContentsMargins(0, 0, 0, 0);
    own->addWidget(border);

    connect(m_refreshButton, &QToolButton::clicked, this, &VanePagingBar::sigRefresh);
    connect(m_firstButton, &QToolButton::clicked, this, &VanePagingBar::first_page);
    connect(m_lastButton, &QToolButton::clicked, this, &VanePagingBar::last_page);
    connect(m_next5Button, &QToolButton::clicked, this, &VanePagingBar::next_5_page);
    connect(m_prev5Button, &QToolButton::clicked, this, &VanePagingBar::prev_5_page);
}

// Applies the current page again, unchanged, so the labels and enabled states follow the new page
// count.
void VanePagingBar::setItemCount(int count) {
    m_model->setItemCount(count);
    setPage(m_model->nowPage());
}

void VanePagingBar::setPage(int page) {
    const int pages = m_model->pageCount();
    for (int i = 0; i < 5; ++i) {
        // Button i shows page - 2 + i. With page 4 of 5 pages the buttons read 2, 3, 4, 5 and a
        // blank. Pages out of range get a single space and are disabled.
        const int n = page - 2 + i;
        const bool shown = n > 0 && n <= pages;
        m_pageButtons[i]->setText(shown ? QString::number(n) : QStringLiteral(" "));
        m_pageButtons[i]->setEnabled(shown);
    }
    // Next and last are enabled only before the final page; previous and first are disabled only
    // on page 1.
    m_next5Button->setEnabled(page < pages);
    m_lastButton->setEnabled(page < pages);
    m_prev5Button->setEnabled(page != 1);
    m_firstButton->setEnabled(page != 1);
    // Stored last. The click slots read this value as the page to start from.
    m_model->setNowPage(page);
}

void VanePagingBar::reset() {
    setPage(1);
    emit sigPageChanged();
}

void VanePagingBar::setRefreshButtonHidden(bool hidden) {
    m_refreshButton->setHidden(hidden);
}

void VanePagingBar::setFooterText(const QString &text) {
    setFooterInfo(PagingFooterInfo{text, 0});
}

void VanePagingBar::setFooterInfo(const PagingFooterInfo &info) {
    setFooterInfos({info});
}

void VanePagingBar::setFooterInfos(const std::vector<PagingFooterInfo> &infos) {
    // Existing labels are reused in order. A width of 0 leaves a reused label's earlier fixed
    // width in place. Entries beyond the existing labels create new ones.
    for (size_t i = 0; i < infos.size(); ++i) {
        const PagingFooterInfo &info = infos[i];
        if (static_cast<int>(i) < m_footerLabels.size()) {
            QLabel *label = m_footerLabels[static_cast<int>(i)];
            label->setText(info.text);
            if (info.width != 0) {
                label->setFixedWidth(scaled(info.width));
            }
            continue;
        }
        auto *label = new QLabel(info.text);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setFixedHeight(scaled(19));
        if (info.width != 0) {
            label->setFixedWidth(scaled(info.width));
        }
        // The rightmost style is chosen only when a label is created, from whether refresh is
        // hidden at that moment. It is not reapplied later.
        const bool rightmost = i == 0 && m_refreshButton->isHidden();
        label->setStyleSheet(getStyleSheet(rightmost ? "component.paging_bar_rightmost_label"
                                                     : "component.paging_bar_label"));
        m_footerLabels.append(label);
        m_footerLayout->addWidget(label);
    }
    // Dropped labels stay hidden children of the bar until it goes.
    while (m_footerLabels.size() > static_cast<int>(infos.size())) {
        QLabel *label = m_footerLabels.takeLast();
        label->hide();
        m_footerLayout->removeWidget(label);
    }
}

// The argument is a button index, not a page number; the page number is read from that button's
// label. Blank buttons are disabled, so they cannot be clicked.
void VanePagingBar::pageClick(int page) {
    setPage(m_pageButtons[page]->text().toInt(nullptr, 10));
    emit sigPageChanged();
}

void VanePagingBar::next_5_page() {
    // Clamped to the last page; from page 8 of 10, next-five goes to 10.
    setPage(std::min(m_model->nowPage() + 5, m_model->pageCount()));
    emit sigPageChanged();
}

void VanePagingBar::prev_5_page() {
    // Floored at 1; from page 3 the target is -2, so page 1 is used.
    const int page = m_model->nowPage() - 5;
    setPage(page <= 0 ? 1 : page);
    emit sigPageChanged();
}

void VanePagingBar::first_page() {
    setPage(1);
    emit sigPageChanged();
}

void VanePagingBar::last_page() {
    setPage(m_model->pageCount());
    emit sigPageChanged();
}
