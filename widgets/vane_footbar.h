#pragma once

#include <QVector>
#include <QWidget>

class QHBoxLayout;

// The button row at the foot of a wizard page: widgets pushed to the left and
// to the right with a stretch between them. Push everything, then init().
class VaneFootbar : public QWidget {
    Q_OBJECT
public:
    explicit VaneFootbar(QWidget *parent = nullptr);

    void pushLeftWidget(QWidget *widget);
    void pushRightWidget(QWidget *widget);
    void init();
    // Design pixels; scaled by the DPI factor.
    void setMargins(int left, int top, int right, int bottom);
    void setSpacing(int spacing);

private:
    QHBoxLayout *m_layout;
    QVector<QWidget *> m_leftWidgets;
    QVector<QWidget *> m_rightWidgets;
};
