#pragma once

#include <QWidget>

// How to approve the kernel extension on the Mac's macOS generation.
class KernelExtensionWidget : public QWidget {
    Q_OBJECT
public:
    KernelExtensionWidget(int code, QWidget *parent);

private:
    void initUI(int code);
    void initLayout(int code);
};
