#pragma once

#include <QList>
#include <QWidget>

class FullDiskAccessWidget;
class KernelExtensionWidget;
class QStackedWidget;
class QVBoxLayout;
class SecureLevelWidget;
class SecureTokenWidget;
class VaneButton;
class VaneFootbar;

// Leads the user through the macOS permissions the daemon needs before the
// Mac can be linked. It tests nothing: the core chooses the pages from the
// daemon's device facts and calls goNextPage when a permission is granted.
class PrivilegeWizard : public QWidget {
    Q_OBJECT
public:
    // Also the page's index in the stack.
    enum PageType {
        SecureTokenPage = 0,
        FullDiskAccessPage = 1,
        SecureLevelPage = 2,
        KernelExtensionPage = 3,
    };

    // `code` is the daemon's macOS generation ("os" of the device facts).
    PrivilegeWizard(int code, QWidget *parent);

    // Appends the page of every failed check; the secure token comes last.
    void setPages(bool secureTokenOk, bool fullDiskAccessOk, bool secureLevelOk,
                  bool kernelExtensionOk);
    void setLoginUserFileFault(bool hasPermission);
    void showFirstPage();
    void showPageByType(PageType type);
    void goNextPage();
    // Hides the wizard once the Mac has been asked to show its shut-down dialog.
    void popOutShutdownDialog();

    // For the tests and the gallery.
    const QList<PageType> &pages() const { return m_pages; }
    int position() const { return m_position; }
    int currentPageType() const;
    VaneButton *footerButton() const { return m_button; }
    SecureTokenWidget *secureTokenPage() const { return m_secureTokenPage; }

signals:
    void sigGetConnectionInfoSkipTest();
    void sigCheckFullDiskAccess();
    void sigChangeButtonState(bool enabled);
    void sigChangeButtonVisibility(bool visible);
    void sigChangeButtonString(QString string);

public slots:
    void slotNextClicked();
    void slotChangeButtonState(bool enabled);
    void slotChangeButtonVisibility(bool visible);
    void slotChangeButtonString(QString string);

private:
    void initialize();

    QVBoxLayout *m_layout = nullptr;
    QStackedWidget *m_stack = nullptr;
    SecureTokenWidget *m_secureTokenPage = nullptr;
    FullDiskAccessWidget *m_fullDiskAccessPage = nullptr;
    SecureLevelWidget *m_secureLevelPage = nullptr;
    KernelExtensionWidget *m_kernelExtensionPage = nullptr;
    VaneFootbar *m_footer = nullptr;
    VaneButton *m_button = nullptr;
    int m_position = 0;
    QList<PageType> m_pages;
    bool m_hasPermission = false;
    int m_code = 0;
};
