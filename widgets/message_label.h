#pragma once

#include <QLabel>

// A label whose height always fits its wrapped text at its current width.
class MessageLabel : public QLabel {
    Q_OBJECT
public:
    explicit MessageLabel(QWidget *parent = nullptr) : QLabel(parent) {}

protected:
    void resizeEvent(QResizeEvent *event) override;
};
