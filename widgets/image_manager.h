#pragma once

#include <QMap>
#include <QPixmap>
#include <QString>

// The catalogue of artwork. Files are drawn at four times their design size;
// the manager scales them for the screen (DPI factor and device pixel ratio)
// and renders a second list once into a folder for style sheets to refer to.
class ImageManager {
public:
    enum InitializeType { LoadAll = 0, LoadOnFirstUse = 1 };
    enum ImageType { Normal = 0, Hover = 1, Click = 2, Disable = 3 };

    struct ImageFile {
        QString normalFile;
        QString hoverFile;
        QString clickFile;
        QString disableFile;
        QPixmap normal;
        QPixmap hover;
        QPixmap click;
        QPixmap disable;
        bool loaded = false;
    };

    static ImageManager &getInstance();

    // Once, after the host has registered "resource_path" and "user_data_path".
    void initialize(InitializeType type);
    QPixmap getImage(const QString &name, ImageType type);

    // Abort the process when called before initialize: that is a wrong calling
    // order of the host, never bad data.
    QString getImageFolder() const;
    QString getTempImageFolder() const;
    QString getImageFullPath(const QString &fileName) const;
    QString getTempImageFullPath(const QString &name) const;

    void readJson();
    void parseJson(const QString &name);
    void prepareImages();
    void lazyLoad(const QString &name);
    void prepareTempImage(const QString &name);

    void resetForTest();

private:
    ImageManager() = default;
    void loadImage(ImageFile &image, double dpi, double dpr);

    InitializeType m_type = LoadAll;
    QString m_imageFolder;
    QString m_tempImageFolder;
    QMap<QString, ImageFile> m_images;
};

QPixmap getGlobalImage(const char *name, ImageManager::ImageType type = ImageManager::Normal);
QPixmap getGlobalImage(const QString &name, ImageManager::ImageType type = ImageManager::Normal);
