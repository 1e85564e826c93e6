#pragma once

#include <QSize>
#include <QString>
#include <QTableWidget>
#include <QVector>
#include <QWidget>

class QHeaderView;
class QScrollArea;
class QVBoxLayout;

// The columns of a VaneTableWidget, described before it is built.
class VaneTableColumnsInfo {
public:
    struct ColumnInfo {
        QString name;
        // Logical pixels: the fixed width, or the least width of a resizable column.
        int width;
        bool resizable;
        // Share of the free width; 0.0 takes none.
        double ratio;
    };

    VaneTableColumnsInfo() = default;
    int addColumn(const QString &name, int width, bool resizable, double ratio);
    const QVector<ColumnInfo> &columns() const { return m_columns; }

private:
    QVector<ColumnInfo> m_columns;
};

// A table widget that reports its resizes.
class ResizeSignalTableWidget : public QTableWidget {
    Q_OBJECT
public:
    ResizeSignalTableWidget(int rows, int columns);

signals:
    void sigResized(QSize size);

protected:
    void resizeEvent(QResizeEvent *event) override;
};

// A list table whose column header stays above the rows when they scroll
// vertically and follows them sideways; resizable columns share the free
// width by fixed ratios.
class VaneTableWidget : public QWidget {
    Q_OBJECT
public:
    VaneTableWidget(const VaneTableColumnsInfo &columns, QWidget *parent = nullptr);

    void initailze();
    ResizeSignalTableWidget *getTable() const { return m_table; }
    QHeaderView *getHeader() const { return m_header; }
    QScrollArea *getHeaderStrip() const { return m_headerStrip; }

public slots:
    void slotSectionResized(int index, int old_size, int new_size);
    void slotVerticalScrollRangeChanged(int min, int max);
    void slotTableResized(QSize size);

private:
    VaneTableColumnsInfo m_columns;
    QScrollArea *m_headerStrip = nullptr;
    QHeaderView *m_header = nullptr;
    QTableWidget *m_headerModelTable = nullptr;
    ResizeSignalTableWidget *m_table = nullptr;
    QVBoxLayout *m_layout = nullptr;
};
