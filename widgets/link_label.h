#pragma once

#include <QLabel>

// A label that acts as a hyperlink: pointing hand and underline while the
// pointer is over it, clicked() on every press. The link text is only kept
// for the owner.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString &text, QLabel *parent = nullptr);

    void setHyperLink(const QString &link) { m_hyperLink = link; }
    QString getHyperLink() const { return m_hyperLink; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void setUnderline(bool on);

    QString m_hyperLink;
};
