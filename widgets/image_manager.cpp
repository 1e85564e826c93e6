/*
 * Keeps a catalogue of named images, read from images.json in the resource path, and turns each
 * name into four pixmap variants scaled for the screen. initialize must run first: it sets both
 * folders from UIPathManager, creates the temp folder, reads the catalogue and, for LoadAll, loads
 * every entry at once. With LoadOnFirstUse, getImage loads an entry the first time it is asked
 * for. Entries listed under "tmp_images" are instead scaled once and saved as PNG files in the
 * temp folder. getImage falls back to the normal pixmap when the asked variant could not be read.
 */
#include "widgets/image_manager.h"

#include "widgets/debug_message.h"
#include "widgets/dpi_info.h"
#include "widgets/ui_path_manager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdlib>

namespace {

// Nearest integer, halves away from zero; applied after every step so that
// the sizes match what the artwork was drawn for.
int roundHalfAway(double x) {
    return static_cast<int>(std::lround(x));
}

constexpr double kArtworkScale = 0.25;

// Rounds twice, first a quarter of the file's size and then that times the DPI factor. A
// 130-pixel-wide file gives 32.5 → 33, and at a factor of 1.5, 33 × 1.5 = 49.5 → 50; scaling 130
// by 0.375 in one step would give 48.75 → 49.
QSize designSize(const QPixmap &pixmap, double dpi) {
    const int w1 = roundHalfAway(pixmap.width() * kArtworkScale);
    const int h1 = roundHalfAway(pixmap.height() * kArtworkScale);
    return QSize(roundHalfAway(w1 * dpi), roundHalfAway(h1 * dpi));
}

// Returns the folder when it is set. An empty folder means initialize has not run, or resetForTest
// cleared it, and the process ends.
const QString &requireFolder(const QString &folder) {
    if (folder.isEmpty()) {
        qCWarning(debug_message) << "ImageManager is not initialized";
        std::abort();
    }
    return folder;
}

} // namespace

ImageManager &ImageManager::getInstance() {
    static ImageManager instance;
    return instance;
}

void ImageManager::initialize(InitializeType type) {
    m_type = type;
    const UIPathManager &paths = UIPathManager::getInstance();
    m_imageFolder = paths.getPath(QStringLiteral("resource_path")) + QStringLiteral("/images");
    m_tempImageFolder =
        paths.getPath(QStringLiteral("user_data_path")) + QStringLiteral("/tmp_images");
    // The temp folder must exist before readJson below, because prepareTempImage saves its files
    // there.
    QDir().mkpath(m_tempImageFolder);
    readJson();
    if (m_type == LoadAll) {
        prepareImages();
    }
}

void ImageManager::readJson() {
    QFile file(UIPathManager::getInstance().getPath(QStringLiteral("resource_path")) +
               QStringLiteral("/images.json"));
    QString text;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // fromUtf8 of a byte array ends at the first NUL byte.
        text = QString::fromUtf8(file.readAll());
    }
    // An unreadable or malformed file yields an empty object, so both loops below add nothing.
    const QJsonObject catalogue = QJsonDocument::fromJson(text.toUtf8()).object();
    for (const QJsonValue &name : catalogue.value(QStringLiteral("images")).toArray()) {
        parseJson(name.toString());
    }
    for (const QJsonValue &name : catalogue.value(QStringLiteral("tmp_images")).toArray()) {
        // Spaces are removed from temp image names, so "a b" is read as "a b"-less "ab.png" and
        // saved as "tmp_ab.png".
        prepareTempImage(name.toString().remove(QLatin1Char(' ')));
    }
}

// Variant names are made by suffix: "close" gives "close_hover", "close_click" and
// "close_disable". A repeated name replaces the earlier entry, including any pixmaps already
// loaded.
void ImageManager::parseJson(const QString &name) {
    ImageFile image;
    image.normalFile = name;
    image.hoverFile = name + QStringLiteral("_hover");
    image.clickFile = name + QStringLiteral("_click");
    image.disableFile = name + QStringLiteral("_disable");
    m_images.insert(name, image);
}

// Each variant is scaled from its file to the design size and then by the device pixel ratio, and
// is tagged with that ratio so it paints at the logical size. loaded becomes true as soon as one
// variant loads; if none loads, it stays false.
void ImageManager::loadImage(ImageFile &image, double dpi, double dpr) {
    struct Variant {
        QString *file;
        QPixmap *pixmap;
    };
    const Variant variants[] = {{&image.normalFile, &image.normal},
                                {&image.hoverFile, &image.hover},
                                {&image.clickFile, &image.click},
                                {&image.disableFile, &image.disable}};
    for (const Variant &variant : variants) {
        const QPixmap source(getImageFullPath(*variant.file));
        if (source.isNull()) {
            // An empty name marks the variant as missing for getImage.
            variant.file->clear();
            continue;
        }
        const QSize logical = designSize(source, dpi);
        // Example: a logical size of 50×40 at a device pixel ratio of 2 gives 100×80 device
        // pixels.
        const QSize device(roundHalfAway(logical.width() * dpr),
                           roundHalfAway(logical.height() * dpr));
        // KeepAspectRatio makes the result fit inside the device size without distortion.
        QPixmap scaled = source.scaled(device, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(dpr);
        *variant.pixmap = scaled;
        image.loaded = true;
    }
}

void ImageManager::prepareImages() {
    const DPIinfo &screen = DPIinfo::getInstance();
    const double dpi = screen.getDPI();
    const double dpr = screen.getDPR();
    for (ImageFile &image : m_images) {
        loadImage(image, dpi, dpr);
    }
}

void ImageManager::lazyLoad(const QString &name) {
    const auto it = m_images.find(name);
    // Unknown names and entries already loaded are left alone.
    if (it == m_images.end() || it->loaded) {
        return;
    }
    const DPIinfo &screen = DPIinfo::getInstance();
    loadImage(*it, screen.getDPI(), screen.getDPR());
}

void ImageManager::prepareTempImage(const QString &name) {
    const QPixmap source(getImageFullPath(name));
    // Temp images use the DPI factor only, with no device pixel ratio, and are written as plain
    // PNG files that style sheets can name.
    const QSize target = designSize(source, DPIinfo::getInstance().getDPI());
    source.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .save(getTempImageFullPath(name), "PNG");
}

QPixmap ImageManager::getImage(const QString &name, ImageType type) {
    if (!m_images.contains(name)) {
        qCWarning(debug_message) << "Cannot load pixmap" << name;
        return QPixmap();
    }
    // With LoadAll, every entry was already loaded by initialize.
    if (m_type == LoadOnFirstUse) {
        lazyLoad(name);
    }
    // The name was checked above, so operator[] inserts nothing here.
    const ImageFile &image = m_images[name];
    const QString *file = &image.normalFile;
    const QPixmap *pixmap = &image.normal;
    switch (type) {
    case Hover:
        file = &image.hoverFile;
        pixmap = &image.hover;
        break;
    case Click:
        file = &image.clickFile;
        pixmap = &image.click;
        break;
    case Disable:
        file = &image.disableFile;
        pixmap = &image.disable;
        break;
    case Normal:
        break;
    }
    // An empty file name means loadImage could not read that variant. The normal pixmap is
    // returned instead, and it is null if the normal file was missing too.
    if (!file->isEmpty()) {
        return *pixmap;
    }
    qCWarning(debug_message) << "Cannot load pixmap" << name << "with type" << int(type)
                             << "[use default icon]";
    return image.normal;
}

QString ImageManager::getImageFolder() const {
    return requireFolder(m_imageFolder);
}

QString ImageManager::getTempImageFolder() const {
    return requireFolder(m_tempImageFolder);
}

QString ImageManager::getImageFullPath(const QString &fileName) const {
    // Example: "close" gives the image folder, the separator and "close.png".
    return m_imageFolder + QDir::separator() + fileName + QStringLiteral(".png");
}

QString ImageManager::getTempImageFullPath(const QString &name) const {
    // Example: "close" gives the temp folder, the separator and "tmp_close.png".
    return m_tempImageFolder + QDir::separator() + QStringLiteral("tmp_") + name +
           QStringLiteral(".png");
}

// Restores the default state. Afterwards the folder getters abort until initialize runs again.
void ImageManager::resetForTest() {
    m_type = LoadAll;
    m_imageFolder.clear();
    m_tempImageFolder.clear();
    m_images.clear();
}

QPixmap getGlobalImage(const char *name, ImageManager::ImageType type) {
    return ImageManager::getInstance().getImage(QString::fromUtf8(name), type);
}

QPixmap getGlobalImage(const QString &name, ImageManager::ImageType type) {
    return ImageManager::getInstance().getImage(name, type);
}
