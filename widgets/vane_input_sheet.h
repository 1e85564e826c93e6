#pragma once

#include "widgets/vane_sheet.h"

#include <QMessageBox>

class QAbstractButton;
class QLineEdit;
class QPushButton;
class VaneInputSheetPrivate;

// Asks for one line of text inside a window. exec() runs a private event loop
// and returns Ok (1024), the cancelling Discard button (8388608) or 0 after
// quit(); getContent() then gives the text, which is kept between shows.
class VaneInputSheet : public VaneSheet {
    Q_OBJECT
public:
    explicit VaneInputSheet(QWidget *parent);
    VaneInputSheet(const QString &prompt, QWidget *parent);

    void setText(const QString &prompt);
    void setBlockWindowButton(bool block) { m_blockWindowButton = block; }
    QPushButton *button(QMessageBox::StandardButton which) const;
    void setDefaultButton(QPushButton *button);
    QLineEdit *getLineEdit() const;
    QString getContent() const;

    int exec();

public slots:
    void showSheet() override;
    void done(int ret);
    void quit() { done(0); }
    void buttonClick(QAbstractButton *which);

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    VaneInputSheetPrivate *d;
    bool m_blockWindowButton = true;
};
