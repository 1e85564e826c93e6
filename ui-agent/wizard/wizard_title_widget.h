#pragma once

#include <QWidget>

class QLabel;

// The link wizard's heading: what the current page is for, and a line below.
class WizardTitleWidget : public QWidget {
    Q_OBJECT
public:
    WizardTitleWidget(const QString &title, const QString &subtitle, QWidget *parent);

    void setWizardTitle(QString title);
    void setWizardSubTitle(QString subtitle);

private:
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
};
