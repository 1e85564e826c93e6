#pragma once

#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;

// A one-line field between a caption and a unit label, with an owner-given
// check of its text and an error look (style-sheet property "error").
class VaneLineEdit : public QWidget {
    Q_OBJECT
public:
    using Validator = bool (*)(const QString &);

    explicit VaneLineEdit(QWidget *parent = nullptr);

    void setMargins(int left, int top, int right, int bottom);
    void setSpacing(int spacing);
    void setValidator(Validator validator);
    // True without a validator. Leaves the look alone: call setError yourself.
    bool validate() const;
    void setError(bool error);

    QLabel *getPreLabel() const { return m_preLabel; }
    QLabel *getPostLabel() const { return m_postLabel; }
    QLineEdit *getLineEdit() const { return m_lineEdit; }
    QString getEditText() const;

private:
    QHBoxLayout *m_layout;
    QLabel *m_preLabel;
    QLabel *m_postLabel;
    QLineEdit *m_lineEdit;
    Validator m_validator = nullptr;
};
