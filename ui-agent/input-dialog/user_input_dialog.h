#pragma once

#include <QDialog>

class QLabel;
class UserInputWidget;
class VaneButton;
class VaneMessageSheet;

// The frame of every small modal form: a description line, one body, OK and
// Cancel, and a processing sheet that covers the dialog while the owner's
// request for the entered data runs. OK checks the body first; only
// acceptable input reaches the owner, through sigOkClicked. The owner ends
// the processing with quit() (done, the dialog closes) or quitMask() (the
// user may correct the input and press OK again).
class UserInputDialog : public QDialog {
    Q_OBJECT
public:
    // The dialog takes the body over.
    UserInputDialog(UserInputWidget *body, QWidget *parent);

    // An empty text hides the description line for good.
    void setDescription(const QString &text);
    UserInputWidget *getInputWidget() const { return m_body; }

    // Covers the dialog with the processing sheet and blocks in a local event
    // loop until quitMask() or quit(). Returns at once once the dialog quit.
    void createMask();
    void quitMask();
    // Ends the processing and closes (rejects) the dialog; it never shows the
    // processing sheet again.
    void quit();

signals:
    void sigOkClicked();
    void sigCancelClicked();

public slots:
    void slotOk();
    void slotCancel();

private:
    void layMask();

    VaneMessageSheet *m_processingSheet = nullptr;
    QLabel *m_description = nullptr;
    UserInputWidget *m_body = nullptr;
    VaneButton *m_ok = nullptr;
    VaneButton *m_cancel = nullptr;
    bool m_quit = false;
};
