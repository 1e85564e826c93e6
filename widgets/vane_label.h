#pragma once

#include <QLabel>

// A styled label that, with word wrap and a Minimum vertical policy, grows in
// height to show all its lines.
class VaneLabel : public QLabel {
    Q_OBJECT
public:
    explicit VaneLabel(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    explicit VaneLabel(const QString &text, QWidget *parent = nullptr,
                       Qt::WindowFlags flags = Qt::WindowFlags());

protected:
    void resizeEvent(QResizeEvent *event) override;
};
