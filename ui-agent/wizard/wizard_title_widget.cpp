/*
 * Builds the link wizard's heading: a title label above a smaller subtitle label, each styled by a
 * named style-sheet entry and given a fixed height. Every size is given in points and scaled by
 * the screen factor, and the two setters only replace the label texts.
 */
#include "ui-agent/wizard/wizard_title_widget.h"

#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// Truncates toward zero: with a factor of 1.5, scaled(24) is 36, and with 1.25, scaled(6) is 7.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

WizardTitleWidget::WizardTitleWidget(const QString &title, const QString &subtitle,
                                     QWidget *parent)
    : QWidget(parent) {
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("wizard_title"));
    m_title->setStyleSheet(getStyleSheet("wizard_title_label"));
    m_title->setFixedHeight(scaled(24));
    m_subtitle = new QLabel(subtitle, this);
    m_subtitle->setObjectName(QStringLiteral("wizard_subtitle"));
    m_subtitle->setStyleSheet(getStyleSheet("wizard_desc_label"));
    m_subtitle->setFixedHeight(scaled(18));

    // The layout indents both labels by 20 points and adds no space between them but the explicit
    // ones: 30 above the title and 6 below it.
    auto *layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(scaled(20), 0, 0, 0);
    layout->addSpacing(scaled(30));
    layout->addWidget(m_title);
    layout->addSpacing(scaled(6));
    layout->addWidget(m_subtitle);
}

void WizardTitleWidget::setWizardTitle(QString title) {
    m_title->setText(title);
}

void WizardTitleWidget::setWizardSubTitle(QString subtitle) {
    m_subtitle->setText(subtitle);
}
