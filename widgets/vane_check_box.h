/*
 * Declares a QCheckBox subclass whose constructor applies the library's checkbox style.
 */
#pragma once

#include <QCheckBox>

class VaneCheckBox : public QCheckBox {
    Q_OBJECT
public:
    VaneCheckBox(const QString &text, QWidget *parent = nullptr);
};
