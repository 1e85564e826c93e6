#pragma once

#include <QList>
#include <QString>
#include <QTableWidget>

class QPushButton;
class QSignalMapper;
class QToolButton;

// A folder path as a row of flat buttons with arrows between them. A click
// (or an overflow-menu pick) only announces the path up to that folder; the
// owner hands the new path back through slotUpdatePath or refresh.
class VaneButtonPath : public QTableWidget {
    Q_OBJECT
public:
    explicit VaneButtonPath(QWidget *parent = nullptr);
    ~VaneButtonPath() override;

    void refresh(QString path);
    // The path up to the button at `index`, without a leading "/"; empty for
    // an index outside the row.
    QString getPath(int index) const;
    void updateColumnSize();
    void setChangeFolderBtn(int totalWidth);

    // Tests and owners: the row's buttons, names at even positions.
    const QList<QPushButton *> &buttons() const { return m_buttons; }
    QToolButton *changeFolderButton() const { return m_changeFolderButton; }

signals:
    void sigUpdatePath(QString path);

public slots:
    void slotUpdatePath(QString path);
    void slotPathBarClicked(int btn_id);

private:
    QList<QPushButton *> m_buttons;
    QToolButton *m_changeFolderButton;
    int m_visibleWidth = 0;
    QSignalMapper *m_nameMapper;
    QSignalMapper *m_menuMapper;
};
