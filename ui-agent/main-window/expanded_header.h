#pragma once

#include <QWidget>

class QHBoxLayout;
class VaneIconButton;

// The title above the main window's event list: an arrow and a text that
// fold the list away and back.
class ExpandedHeader : public QWidget {
    Q_OBJECT
public:
    explicit ExpandedHeader(QWidget *parent = nullptr);

    // The arrow: pointing up while the list is shown, down while folded.
    void setExpanded(bool expanded);
    void setTitle(const QString &title);

signals:
    void clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QHBoxLayout *m_layout = nullptr;
    VaneIconButton *m_button = nullptr;
};
