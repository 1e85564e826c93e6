/*
 * Declares a QComboBox subclass whose constructor styles the box and its popup list.
 */
#pragma once

#include <QComboBox>

class VaneComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit VaneComboBox(QWidget *parent = nullptr);
};
