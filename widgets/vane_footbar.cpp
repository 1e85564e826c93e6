/*
 * Collects widgets for the two ends of a horizontal row and lays them out in init(): the left ones
 * first, then a stretch that pushes the right ones to the far end. Margins and spacing are given
 * in design pixels, so 20 and 8 at a factor of 2 become 40 and 16.
 */
#include "widgets/vane_footbar.h"

#include "widgets/dpi_info.h"

#include <QHBoxLayout>

namespace {

int scaled(int designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

} // namespace

VaneFootbar::VaneFootbar(QWidget *parent) : QWidget(parent), m_layout(new QHBoxLayout(this)) {}

void VaneFootbar::pushLeftWidget(QWidget *widget) {
    m_leftWidgets.append(widget);
}

void VaneFootbar::pushRightWidget(QWidget *widget) {
    m_rightWidgets.append(widget);
}

void VaneFootbar::init() {
    setMargins(20, 8, 20, 8);
    setSpacing(10);
    m_layout->setAlignment(Qt::AlignLeft);
    // Only widgets pushed before this call join the row.
    for (QWidget *widget : qAsConst(m_leftWidgets)) {
        m_layout->addWidget(widget, 0, Qt::AlignVCenter);
    }
    m_layout->addStretch(1);
    for (QWidget *widget : qAsConst(m_rightWidgets)) {
        m_layout->addWidget(widget, 0, Qt::AlignVCenter);
    }
}

void VaneFootbar::setMargins(int left, int top, int right, int bottom) {
    m_layout->setContentsMargins(scaled(left), scaled(top), scaled(right), scaled(bottom));
}

void VaneFootbar::setSpacing(int spacing) {
    m_layout->setSpacing(scaled(spacing));
}
