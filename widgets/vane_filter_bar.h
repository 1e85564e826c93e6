#pragma once

#include <QLineEdit>
#include <QMenu>

class VaneIconButton;

// A search field with a drop-down button of filter options at its left end;
// Return announces the typed keyword.
class VaneFilterBar : public QLineEdit {
    Q_OBJECT
public:
    explicit VaneFilterBar(QWidget *parent = nullptr);

    void setMenu(QMenu *menu);
    VaneIconButton *dropDownButton() const { return m_dropDown; }

signals:
    void sigKeywordChanged(QString keyword);

public slots:
    void slotKeywordChange();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    VaneIconButton *m_dropDown;
};

// A menu that pulls itself back inside the available area of its screen.
class VaneMenu : public QMenu {
public:
    explicit VaneMenu(QWidget *parent = nullptr);

    // Where a menu of `size` at `position` goes to stay inside `available`.
    static QPoint keptInside(QPoint position, QSize size, const QRect &available);

protected:
    void showEvent(QShowEvent *event) override;
};
