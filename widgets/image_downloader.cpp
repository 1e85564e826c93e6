/*
 * Downloads one URL with its own network manager and writes the reply body to a file path,
 * refusing to follow links at either the folder or the file. start creates the manager on first
 * use, connects its finished signal and issues a GET. That signal drives slotFinishDownload, which
 * records the result (0 for a reply without network error, -1 otherwise), marks the downloader
 * finished and emits sigDownloadFinish with the URL. The destructor schedules the manager for
 * deletion.
 */
#include "widgets/image_downloader.h"

#include "widgets/debug_message.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes `body` as `name` inside `folder`. The image folder is shared with
// whatever else runs as the user, so neither the folder nor the file may be a
// link planted to redirect the write elsewhere.
bool writeNoFollow(const QString &folder, const QString &name, const QByteArray &body) {
    // Only a single path component is accepted, so the name cannot step out of the folder opened
    // below.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/'))) {
        return false;
    }
    // The folder is opened first with O_NOFOLLOW, and the file name is then resolved against that
    // descriptor by openat rather than against the folder's path string again.
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const int fd = ::openat(dir, QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) {
        return false;
    }
    const char *data = body.constData();
    qint64 left = body.size();
    bool ok = true;
    // write may store fewer bytes than asked, so the loop advances by what was written; EINTR
    // retries the same call, and any other error or a zero-byte write ends it as a failure.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    ::close(fd);
    return ok;
}

} // namespace

ImageDownloader::ImageDownloader(const QString &filePath, const QString &url, QObject *parent)
    : QObject(parent), m_filePath(filePath), m_url(url) {}

ImageDownloader::~ImageDownloader() {
    if (m_manager != nullptr) {
        m_manager->deleteLater();
    }
}

void ImageDownloader::start() {
    if (m_manager == nullptr) {
        m_manager = new QNetworkAccessManager;
        connect(m_manager, &QNetworkAccessManager::finished, this,
                &ImageDownloader::slotFinishDownload);
    }
    m_manager->get(QNetworkRequest(QUrl(m_url)));
}

void ImageDownloader::slotFinishDownload(QNetworkReply *reply) {
    // deleteLater keeps the reply readable for the rest of this slot.
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError) {
        // A file that cannot be written still counts as a fetched image.
        m_result = 0;
        // Splits at the last slash: "/c/norvane_help/image/a.png" gives folder
        // "/c/norvane_help/image" and name "a.png". With no slash, slash is -1, the folder is "."
        // and mid(0) is the whole path.
        const int slash = m_filePath.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QStringLiteral(".") : m_filePath.left(slash);
        if (!writeNoFollow(folder, m_filePath.mid(slash + 1), reply->readAll())) {
            qCWarning(debug_message) << "cannot write the image" << m_filePath;
        }
    } else {
        m_result = -1;
    }
    m_finished = true;
    emit sigDownloadFinish(m_url, m_result);
}
