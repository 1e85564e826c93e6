#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

// One line of a summary: a bold description on the left and its value on
// the right, which takes the remaining width and wraps.
class DisplayLabel : public QWidget {
    Q_OBJECT
public:
    explicit DisplayLabel(QWidget *parent);

    void setDescription(QString text);
    void setValue(QString text);
    void setSpacing(int points);
    void setMinHeight(int points);
    // Taken as given: not scaled for the display.
    void setDescriptionStyle(const QString &styleSheet);

    QLabel *description() const { return m_description; }
    QLabel *value() const { return m_value; }

private:
    QHBoxLayout *m_layout = nullptr;
    QLabel *m_description = nullptr;
    QLabel *m_value = nullptr;
};
