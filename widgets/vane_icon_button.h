/*
 * An image-only tool button that swaps among per-state pictures on its own mouse and state events.
 */
#pragma once

#include <QIcon>
#include <QSize>
#include <QToolButton>

// An image-only button with a picture for each of normal, hover, pressed and
// disabled.
class VaneIconButton : public QToolButton {
    Q_OBJECT
public:
    // A name of the image catalogue.
    explicit VaneIconButton(const QString &imageName);
    // Uses the one pixmap for all four states.
    explicit VaneIconButton(const QPixmap &pixmap);

    void initialize();
    void setAllIcon(const QString &imageName);
    void setDefaultIcon(const QPixmap &pixmap);
    // These three replace a state's picture without redrawing; the new picture shows at the next
    // matching event.
    void setPressIcon(const QPixmap &pixmap);
    void setHoverIcon(const QPixmap &pixmap);
    void setDisableIcon(const QPixmap &pixmap);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void showIcon(const QIcon &icon);
    void showEnabledState();
    void takeIconSize(const QPixmap &pixmap);

    QIcon m_normalIcon;
    QIcon m_clickIcon;
    QIcon m_hoverIcon;
    QIcon m_disableIcon;
    // The logical size of the normal picture, applied with every swap.
    QSize m_iconSize;
};
