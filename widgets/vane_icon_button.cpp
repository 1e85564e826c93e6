/*
 * Keeps four icons per button and swaps the one shown as the pointer enters, leaves, presses and
 * releases, and as the enabled state changes. The icons come either from the global image
 * catalogue by name, one per state, or from one pixmap for every state. The logical icon size is
 * taken from the normal picture.
 */
#include "widgets/vane_icon_button.h"

#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"

#include <QEvent>

#include <cmath>

// Neither constructor takes a parent, so a caller must set one later.
VaneIconButton::VaneIconButton(const QString &imageName) {
    setAllIcon(imageName);
    initialize();
}

VaneIconButton::VaneIconButton(const QPixmap &pixmap) {
    setDefaultIcon(pixmap);
    initialize();
}

void VaneIconButton::initialize() {
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStyleSheet(getStyleSheet("component.icon_button"));
    // InstantPopup opens an attached menu at once on press, without triggering the button's own
    // action.
    setPopupMode(QToolButton::InstantPopup);
}

void VaneIconButton::setAllIcon(const QString &imageName) {
    const QPixmap normal = getGlobalImage(imageName, ImageManager::Normal);
    m_normalIcon = QIcon(normal);
    m_hoverIcon = QIcon(getGlobalImage(imageName, ImageManager::Hover));
    m_clickIcon = QIcon(getGlobalImage(imageName, ImageManager::Click));
    m_disableIcon = QIcon(getGlobalImage(imageName, ImageManager::Disable));
    // The size is only applied by showIcon, which the show and state events call.
    takeIconSize(normal);
    setIcon(m_normalIcon);
}

void VaneIconButton::setDefaultIcon(const QPixmap &pixmap) {
    m_normalIcon = QIcon(pixmap);
    m_clickIcon = QIcon(pixmap);
    m_hoverIcon = QIcon(pixmap);
    m_disableIcon = QIcon(pixmap);
    takeIconSize(pixmap);
    setIcon(m_normalIcon);
}

void VaneIconButton::setPressIcon(const QPixmap &pixmap) {
    m_clickIcon = QIcon(pixmap);
}

void VaneIconButton::setHoverIcon(const QPixmap &pixmap) {
    m_hoverIcon = QIcon(pixmap);
}

void VaneIconButton::setDisableIcon(const QPixmap &pixmap) {
    m_disableIcon = QIcon(pixmap);
}

void VaneIconButton::takeIconSize(const QPixmap &pixmap) {
    // Logical size: the artwork is already scaled for the screen's pixel ratio.
    const double dpr = DPIinfo::getInstance().getDPR();
    // Example: a 45 by 64 pixmap at a ratio of 2 gives 23 by 32, with halves rounded up.
    m_iconSize = QSize(static_cast<int>(std::floor(pixmap.width() / dpr + 0.5)),
                       static_cast<int>(std::floor(pixmap.height() / dpr + 0.5)));
}

void VaneIconButton::showIcon(const QIcon &icon) {
    setIcon(icon);
    setIconSize(m_iconSize);
}

void VaneIconButton::showEnabledState() {
    showIcon(isEnabled() ? m_normalIcon : m_disableIcon);
}

void VaneIconButton::mousePressEvent(QMouseEvent *event) {
    if (isEnabled()) {
        showIcon(m_clickIcon);
    }
    QToolButton::mousePressEvent(event);
}

void VaneIconButton::mouseReleaseEvent(QMouseEvent *event) {
    if (isEnabled()) {
        // Release returns to the normal picture, not the hover one, even when the pointer is still
        // over the button.
        showIcon(m_normalIcon);
    }
    QToolButton::mouseReleaseEvent(event);
}

void VaneIconButton::enterEvent(QEvent *event) {
    if (isEnabled()) {
        showIcon(m_hoverIcon);
    }
    QToolButton::enterEvent(event);
}

void VaneIconButton::leaveEvent(QEvent *event) {
    // A focused button keeps its hover picture as the focus cue.
    if (isEnabled() && !hasFocus()) {
        showIcon(m_normalIcon);
    }
    QToolButton::leaveEvent(event);
}

void VaneIconButton::showEvent(QShowEvent *event) {
    showEnabledState();
    QToolButton::showEvent(event);
}

void VaneIconButton::changeEvent(QEvent *event) {
    if (event->type() == QEvent::EnabledChange) {
        // Keeps the shown picture in step when the button is enabled or disabled while it is on
        // screen.
        showEnabledState();
    }
    QToolButton::changeEvent(event);
}
