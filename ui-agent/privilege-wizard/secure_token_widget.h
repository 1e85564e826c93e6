#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;
class VaneButton;

// The page that asks for a secure token for the hidden user; the button only
// asks the core to open the prompt.
class SecureTokenWidget : public QWidget {
    Q_OBJECT
public:
    explicit SecureTokenWidget(QWidget *parent);

    void setLoginUserFileFault(bool hasPermission);

signals:
    void sigCreateSecureToken(bool hasPermission);

public slots:
    void slotSetSecureToken();

private:
    void initUI();
    void initLayout();

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
    VaneButton *m_button = nullptr;
    QLabel *m_note = nullptr;
    bool m_hasPermission = false;
};
