#pragma once

#include <QMessageBox>
#include <QObject>
#include <QTimer>

// A question whose Ok button shows the seconds left and presses itself when
// they run out, so that doing nothing answers Ok.
class VaneCountdownMessageBox : public QMessageBox {
    Q_OBJECT
public:
    VaneCountdownMessageBox(int seconds, QWidget *parent = nullptr);

    void updateButtonText();
    bool isCounting() const { return m_timer.isActive(); }
    // Tests only: a shorter second.
    void setTickIntervalForTest(int ms) { m_timer.setInterval(ms); }

public slots:
    void slotTick();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void countStep();

    QTimer m_timer;
    int m_remaining;
};

// Swallows mouse button releases.
class MouseReleaseFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *object, QEvent *event) override;
};

// Swallows mouse button presses, releases and double clicks.
class MouseButtonFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *object, QEvent *event) override;
};
