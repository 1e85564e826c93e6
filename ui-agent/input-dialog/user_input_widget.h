#pragma once

#include <QWidget>

class QKeyEvent;

// The body of a small modal form: owns its fields and decides when their
// input is acceptable and how to show that it is not. Return and Escape typed
// in it stand for the form's OK and Cancel.
class UserInputWidget : public QWidget {
    Q_OBJECT
public:
    explicit UserInputWidget(QWidget *parent);

    virtual bool internalValidate() = 0;
    virtual void performValidateFail() = 0;

    // The check of the form's OK, without its signal: failing input is
    // marked, and the outcome returned.
    bool validate();

signals:
    void sigEnterPressed();
    void sigEscPressed();

protected:
    // Only Return, Enter and Escape mean something here; every other key
    // stops at the body instead of reaching the dialog.
    void keyPressEvent(QKeyEvent *event) override;
};
