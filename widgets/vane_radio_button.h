/*
 * A QRadioButton whose constructor applies the shared radio-button style sheet.
 */
#pragma once

#include <QRadioButton>

class VaneRadioButton : public QRadioButton {
    Q_OBJECT
public:
    VaneRadioButton(const QString &text, QWidget *parent = nullptr);
};
