#pragma once

#include <QWidget>

// How to grant Full Disk Access, in the words and pictures of the Mac's
// macOS generation.
class FullDiskAccessWidget : public QWidget {
    Q_OBJECT
public:
    FullDiskAccessWidget(int code, QWidget *parent);

private:
    void initUI(int code);
    void initLayout(int code);
};
