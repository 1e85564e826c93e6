#pragma once

#include <QColor>
#include <QFrame>

class VaneMaskPrivate;

// A translucent overlay over a whole window that holds a sheet in its middle,
// follows the window's size and is shown and hidden with the sheet.
class VaneMask : public QFrame {
    Q_OBJECT
public:
    VaneMask(QWidget *sheet, QWidget *parent, QColor color = QColor(0, 0, 0, 20));

    // Lays a mask over the parent (the sheet's parent when null) and returns
    // the sheet itself, or null when there is no sheet or no parent. The
    // parent owns the mask.
    static QWidget *createMask(QWidget *sheet, QWidget *parent = nullptr,
                               QColor color = QColor(0, 0, 0, 20));

    // Fixes the mask's size to its window's.
    void resize();

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    VaneMaskPrivate *d;
};

class VaneMaskPrivate : public QObject {
    Q_OBJECT
public:
    VaneMaskPrivate(VaneMask *mask, QColor color);
    void init(QWidget *sheet);

    QColor color;
    VaneMask *mask;
    QWidget *sheet = nullptr;
};

// Keeps the mask as large as its window when the parent is resized.
class ParentEventFilterWidget : public QObject {
    Q_OBJECT
public:
    ParentEventFilterWidget(VaneMask *mask, QWidget *parent);

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    VaneMask *m_mask;
    QWidget *m_parent;
};
