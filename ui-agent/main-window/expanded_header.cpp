/*
 * Builds a fold header from one flat button that shows both the arrow icon and the title. A mouse
 * click, or Space while the header has focus, is re-emitted as clicked(). setExpanded swaps the
 * arrow image. The button takes no focus itself, so keys reach the header's own handler.
 */
#include "ui-agent/main-window/expanded_header.h"

#include "widgets/dpi_info.h"
#include "widgets/vane_icon_button.h"

#include <QHBoxLayout>
#include <QKeyEvent>

namespace {

constexpr char kArrowExpanded[] = "grid_arrow_on";
constexpr char kArrowCollapsed[] = "grid_arrow_down";

const char kButtonStyle[] = "QToolButton { \n\tcolor: #6B95B2; \n\tfont-size: 12px; \n\t"
                            "font-weight: bold; \n\tpadding: 0px; \n\tborder: none; \n\t"
                            "outline: none; \n} \nQToolButton:pressed { \n\tpadding: 0px; \n} \n";

} // namespace

ExpandedHeader::ExpandedHeader(QWidget *parent) : QWidget(parent) {
    m_button = new VaneIconButton(QString::fromLatin1(kArrowExpanded));
    // Kept equal to the icon's name, here and in setExpanded; it starts on the expanded arrow.
    m_button->setProperty("image", QString::fromLatin1(kArrowExpanded));
    m_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_button->setFocusPolicy(Qt::NoFocus);
    // Pixel sizes in the style sheet are scaled for the screen before use.
    m_button->setStyleSheet(
        DPIinfo::getInstance().getScaledStyleSheet(QString::fromLatin1(kButtonStyle)));

    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_button, 0, Qt::AlignLeft);
    connect(m_button, &QToolButton::clicked, this, &ExpandedHeader::clicked);
}

void ExpandedHeader::setExpanded(bool expanded) {
    const QString image = QString::fromLatin1(expanded ? kArrowExpanded : kArrowCollapsed);
    m_button->setAllIcon(image);
    m_button->setProperty("image", image);
}

void ExpandedHeader::setTitle(const QString &title) {
    m_button->setText(title);
}

void ExpandedHeader::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Space) {
        // click() fires the button's clicked signal, so Space folds exactly as a mouse click does.
        m_button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
