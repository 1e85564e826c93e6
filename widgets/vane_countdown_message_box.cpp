/*
 * Message box with Ok and Cancel whose Ok caption counts down once a second and presses itself
 * when the count runs out; the count starts on show, and a click or a hide stops the timer. Two
 * event filters follow: one swallows mouse releases, the other every mouse press, release and
 * double-click on the object it watches.
 */
#include "widgets/vane_countdown_message_box.h"

#include "widgets/component_strings.h"
#include "widgets/style_manager.h"

#include <QAbstractButton>
#include <QEvent>
#include <QIcon>
#include <QPushButton>

VaneCountdownMessageBox::VaneCountdownMessageBox(int seconds, QWidget *parent)
    : QMessageBox(parent), m_remaining(seconds) {
    connect(&m_timer, &QTimer::timeout, this, &VaneCountdownMessageBox::slotTick);
    m_timer.setInterval(1000);
    setStandardButtons(QMessageBox::Ok | QMessageBox::Discard);
    setStyleSheet(getStyleSheet("component.info_message_box"));
    button(QMessageBox::Ok)->setStyleSheet(getStyleSheet("component.apply_button"));
    button(QMessageBox::Discard)->setStyleSheet(getStyleSheet("component.cancel_button"));
    button(QMessageBox::Discard)
        ->setText(ComponentStrings::getInstance().getString(QStringLiteral("cancel")));
    setDefaultButton(QMessageBox::Ok);
    // Captions only, as on the sheets: no theme icons.
    for (QAbstractButton *each : buttons()) {
        each->setIcon(QIcon());
    }
    // Any answer ends the count, so a box kept after it never presses Ok again.
    connect(this, &QMessageBox::buttonClicked, &m_timer, &QTimer::stop);
    updateButtonText();
}

void VaneCountdownMessageBox::updateButtonText() {
    button(QMessageBox::Ok)
        ->setText(QStringLiteral("%1(%2)")
                      .arg(ComponentStrings::getInstance().getString(QStringLiteral("ok")))
                      .arg(m_remaining));
}

void VaneCountdownMessageBox::slotTick() {
    countStep();
}

// Steps with seconds = 3: showing takes the caption to 2, ticks take it to 1 and then 0, and the
// fourth step, at 0, stops the timer and clicks the default button, leaving the count below zero.
void VaneCountdownMessageBox::countStep() {
    const int remaining = m_remaining;
    m_remaining = remaining - 1;
    if (remaining > 0) {
        updateButtonText();
        return;
    }
    m_timer.stop();
    // Shows the press for 100 ms, then emits clicked like a user press.
    defaultButton()->animateClick(100);
}

void VaneCountdownMessageBox::showEvent(QShowEvent *event) {
    QMessageBox::showEvent(event);
    countStep();
    // With zero or fewer seconds, the first step has already pressed Ok and left the count
    // negative, so no timer starts.
    if (m_remaining >= 0) {
        m_timer.start();
    }
}

void VaneCountdownMessageBox::hideEvent(QHideEvent *event) {
    m_timer.stop();
    QMessageBox::hideEvent(event);
}

bool MouseReleaseFilter::eventFilter(QObject *, QEvent *event) {
    return event->type() == QEvent::MouseButtonRelease;
}

bool MouseButtonFilter::eventFilter(QObject *, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        return true;
    default:
        return false;
    }
}
