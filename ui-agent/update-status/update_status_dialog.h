#pragma once

#include <QDialog>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class VaneButton;

// Tells the user that the daemon is upgrading its databases, or that the
// upgrade failed. Closing it in any way ends the dialog with finished(),
// which the application takes as the end of its run.
class UpdateStatusDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdateStatusDialog(QWidget *parent = nullptr);

    void setText(QString text);
    // True shows the OK button, false hides it.
    void hideOkButton(bool show);

private:
    QVBoxLayout *m_mainLayout = nullptr;
    QHBoxLayout *m_topLayout = nullptr;
    QLabel *m_iconLabel = nullptr;
    QLabel *m_messageLabel = nullptr;
    VaneButton *m_okButton = nullptr;
};
