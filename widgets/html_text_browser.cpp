#include "widgets/html_text_browser.h"

#include "widgets/debug_message.h"
#include "widgets/image_downloader.h"

#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStringList>
#include <QTextDocument>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kBaseMarker = QStringLiteral("<base href=\"");
const QString kImgMarker = QStringLiteral("<img");
const QString kSrcMarker = QStringLiteral("src=\"");
const QChar kQuote = QLatin1Char('"');

// The folder and each part of it below the cache folder belong to the user
// alone and are real folders, not links.
bool makePrivateFolder(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st;
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

HtmlTextBrowser::HtmlTextBrowser(QWidget *parent) : QTextBrowser(parent) {}

HtmlTextBrowser::~HtmlTextBrowser() {
    // Downloaders have no parent; one still running releases itself when it
    // ends, since nobody is left to do it.
    for (ImageDownloader *downloader : qAsConst(m_downloads)) {
        disconnect(downloader, nullptr, this, nullptr);
        connect(downloader, &ImageDownloader::sigDownloadFinish, downloader, &QObject::deleteLater);
    }
}

QString HtmlTextBrowser::imageFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/norvane_help/image");
}

bool HtmlTextBrowser::sameOrigin(const QUrl &url) const {
    if (!m_imageOrigin.isValid() || m_imageOrigin.host().isEmpty()) {
        return false;
    }
    const int defaultPort = m_imageOrigin.scheme() == QLatin1String("https") ? 443 : 80;
    return url.scheme().compare(m_imageOrigin.scheme(), Qt::CaseInsensitive) == 0 &&
           url.host().compare(m_imageOrigin.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort) == m_imageOrigin.port(defaultPort);
}

void HtmlTextBrowser::setText(const QString &text) {
    m_shownText = text;
    if (!Qt::mightBeRichText(text)) {
        QTextBrowser::setText(text);
        return;
    }
    const int marker = text.indexOf(kBaseMarker);
    const int baseStart = marker < 0 ? -1 : marker + kBaseMarker.size();
    const int baseEnd = baseStart < 0 ? -1 : text.indexOf(kQuote, baseStart);
    if (baseEnd < 0) {
        QTextBrowser::setText(text);
        return;
    }
    m_baseUrl = text.mid(baseStart, baseEnd - baseStart);

    const QString cacheRoot =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    QDir().mkpath(cacheRoot);
    const QString folder = imageFolder();
    if (!makePrivateFolder(cacheRoot + QStringLiteral("/norvane_help")) ||
        !makePrivateFolder(folder)) {
        // The downloads still run; their files fail to open.
        qCWarning(debug_message) << "cannot create the help image folder" << folder;
    }
    QStringList paths = searchPaths();
    paths.removeAll(folder);
    paths.prepend(folder);
    setSearchPaths(paths);

    QStringList seen;
    int pos = baseEnd;
    while (true) {
        const int img = text.indexOf(kImgMarker, pos);
        if (img < 0) {
            break;
        }
        const int src = text.indexOf(kSrcMarker, img);
        if (src < 0) {
            break;
        }
        const int start = src + kSrcMarker.size();
        const int end = text.indexOf(kQuote, start);
        if (end < 0) {
            break;
        }
        const QString source = text.mid(start, end - start);
        pos = start;
        if (seen.contains(source)) {
            continue;
        }
        seen << source;
        const QString url = m_baseUrl + source;
        if (!sameOrigin(QUrl(url))) {
            qCWarning(debug_message) << "image not fetched from another site:" << url;
            continue;
        }
        const int slash = source.lastIndexOf(QLatin1Char('/'));
        const QString name = source.mid(slash + 1);
        auto *downloader =
            new ImageDownloader(folder + QStringLiteral("/../image/") + name, url, nullptr);
        connect(downloader, &ImageDownloader::sigDownloadFinish, this,
                &HtmlTextBrowser::slotDownloadFinished);
        m_downloads.insert(url, downloader);
        downloader->start();
    }
    QTextBrowser::setText(text);
}

void HtmlTextBrowser::slotDownloadFinished(QString url, int res) {
    Q_UNUSED(res)
    auto *finished = qobject_cast<ImageDownloader *>(sender());
    // A later page may have replaced this URL's entry with its own download:
    // only the entry of the downloader that ended is taken out.
    const auto it = m_downloads.find(url);
    if (it != m_downloads.end() && (finished == nullptr || it.value() == finished)) {
        m_downloads.erase(it);
    }
    if (finished != nullptr) {
        finished->deleteLater();
    }
    reloadView();
}

void HtmlTextBrowser::reloadView() {
    if (source().isValid()) {
        QTextBrowser::reload();
        return;
    }
    // A page set as text has no source to reload from, which would leave the
    // layout with the missing-image placeholders: lay it out again instead.
    const int scroll = verticalScrollBar()->value();
    QTextBrowser::setText(m_shownText);
    verticalScrollBar()->setValue(scroll);
}
