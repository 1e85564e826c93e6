#pragma once

#include <QDialog>
#include <QString>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class VaneButton;

// The log export: on Export it gathers the daemon's logs and (cleaned)
// databases, the Mac's crash and panic reports of the daemon and the output of
// a few system commands into "nvq_debuglog_<date>_<time>.zip" in the user's
// Downloads folder (else Desktop, else the product folder), shows it in the
// Finder and closes. It runs on the interface thread while the user waits.
class ExportLogWindow : public QDialog {
    Q_OBJECT
public:
    explicit ExportLogWindow(QWidget *parent = nullptr);

    VaneButton *exportButton() const { return m_exportButton; }
    VaneButton *cancelButton() const { return m_cancelButton; }
    // The zip file of the last export; empty before the first.
    QString lastZipPath() const { return m_lastZipPath; }

public slots:
    void slotExportBtnClicked();

private:
    QLabel *m_infoLabel = nullptr;
    QLabel *m_firstBullet = nullptr;
    QLabel *m_secondBullet = nullptr;
    QLabel *m_firstItem = nullptr;
    QLabel *m_secondItem = nullptr;
    VaneButton *m_exportButton = nullptr;
    VaneButton *m_cancelButton = nullptr;
    QString m_lastZipPath;
};

// Writes a zip of the items (path on disk, name in the zip) onto the open
// stream: regular files with their contents, anything else as a folder entry.
// An item that cannot be read is left out. 0 on success, -1 on failure.
int createZip(FILE *file, std::vector<std::pair<std::string, std::string>> &items);
