#pragma once

#include <QWidget>

// How to lower the startup security in Recovery so that the kernel extension
// may load on Apple silicon.
class SecureLevelWidget : public QWidget {
    Q_OBJECT
public:
    explicit SecureLevelWidget(QWidget *parent);

private:
    void initUI();
    void initLayout();
};
