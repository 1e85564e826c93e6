/*
 * Lays out a description and a value label in a row without margins; the value stretches to fill
 * the rest. Setters change the texts, the scaled spacing and the minimum heights after
 * construction.
 */
#include "ui-agent/wizard/display_label.h"

#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

DisplayLabel::DisplayLabel(QWidget *parent) : QWidget(parent) {
    m_description = new QLabel;
    m_description->setMinimumHeight(scaled(30));
    m_description->setStyleSheet(getStyleSheet("lineedit_label_bold"));
    m_value = new QLabel;
    m_value->setMinimumHeight(scaled(30));
    m_value->setStyleSheet(getStyleSheet("component.lineedit_label"));
    m_value->setWordWrap(true);

    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_description, 0);
    // Stretch 0 against 1 gives all spare width to the value, so the description keeps its natural
    // size.
    m_layout->addWidget(m_value, 1);
}

void DisplayLabel::setDescription(QString text) {
    m_description->setText(text);
}

void DisplayLabel::setValue(QString text) {
    m_value->setText(text);
}

// Takes points and scales them like every other size here.
void DisplayLabel::setSpacing(int points) {
    if (layout() != nullptr) {
        layout()->setSpacing(scaled(points));
    }
}

void DisplayLabel::setMinHeight(int points) {
    // Both labels get the same minimum, so the description and value rows line up.
    m_description->setMinimumHeight(scaled(points));
    m_value->setMinimumHeight(scaled(points));
}

void DisplayLabel::setDescriptionStyle(const QString &styleSheet) {
    m_description->setStyleSheet(styleSheet);
}
