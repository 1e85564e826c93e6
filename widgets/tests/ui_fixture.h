#pragma once

// A resource folder of the tests' own: catalogue, artwork files of chosen
// sizes and colours, style files, and the user-data folder, registered as the
// host would register them.

#include "widgets/ui_path_manager.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class UiFolders {
public:
    UiFolders() {
        QDir().mkpath(resources() + QStringLiteral("/images"));
        QDir().mkpath(userData());
    }

    QString resources() const { return m_dir.path() + QStringLiteral("/resources"); }
    QString userData() const { return m_dir.path() + QStringLiteral("/user"); }

    void registerPaths() const {
        UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), resources());
        UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData());
    }

    void writeCatalogue(const QStringList &images, const QStringList &tmpImages = {}) const {
        QJsonObject catalogue;
        catalogue.insert(QStringLiteral("images"), QJsonArray::fromStringList(images));
        catalogue.insert(QStringLiteral("tmp_images"), QJsonArray::fromStringList(tmpImages));
        writeText(resources() + QStringLiteral("/images.json"), QJsonDocument(catalogue).toJson());
    }

    // An artwork file "<file>.png" filled with one colour.
    void writeImage(const QString &file, QSize size, QColor colour = Qt::red) const {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(
            image.save(resources() + QStringLiteral("/images/") + file + QStringLiteral(".png")));
    }

    QString writeStyleFile(const QString &name, const QByteArray &text) const {
        const QString path = m_dir.path() + QLatin1Char('/') + name;
        writeText(path, text);
        return path;
    }

    static void writeText(const QString &path, const QByteArray &text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(text), text.size());
    }

private:
    QTemporaryDir m_dir;
};

// The colour at the centre of a pixmap.
inline QColor centreColour(const QPixmap &pixmap) {
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}
