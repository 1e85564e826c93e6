/*
 * Makes a QLabel act as a link: every press emits clicked, and while the label is enabled, the
 * pointer over it shows a hand cursor and the text is underlined.
 */
#include "widgets/link_label.h"

#include <QGuiApplication>

LinkLabel::LinkLabel(const QString &text, QLabel *parent) : QLabel(text, parent) {}

void LinkLabel::setUnderline(bool on) {
    QFont underlined = font();
    underlined.setUnderline(on);
    setFont(underlined);
}

void LinkLabel::mousePressEvent(QMouseEvent *event) {
    // clicked is emitted for any mouse button, before the base class handles the press.
    emit clicked();
    QLabel::mousePressEvent(event);
}

void LinkLabel::enterEvent(QEvent *event) {
    if (isEnabled()) {
        // Override cursors stack in QGuiApplication, so this push is matched by the restore in
        // leaveEvent.
        QGuiApplication::setOverrideCursor(Qt::PointingHandCursor);
        setUnderline(true);
    }
    QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent *event) {
    if (isEnabled()) {
        QGuiApplication::restoreOverrideCursor();
        setUnderline(false);
    }
    QLabel::leaveEvent(event);
}
