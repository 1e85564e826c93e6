/*
 * Builds a case-insensitive table from extension to type out of kTable when the singleton is first
 * made, and turns a lookup into an icon file name. The table is a static member, so
 * getFiletypeMapping needs no instance but sees only the rows loaded so far.
 */
#include "widgets/file_type_map.h"

#include <QStringList>

// With CaseLessCompare, "JPG" and "jpg" are one key, so stored extensions and lookups both ignore
// case.
std::map<QString, QString, FileTypeMap::CaseLessCompare> FileTypeMap::m_file_type_map;

namespace {

// Later rows override an extension of an earlier one: "ac3" ends as video.
const char *const kTable[][2] = {
    {"acc", "acc ade adp adn accdr accdb accdt mdb mda mdn mdt mdw mdf mde accde mam maq mar mat "
            "maf"},
    {"ai", "ai"},
    {"audio", "mp3 aac flac m4a m4b aif ogg pcm wav cda mid mp2 mka mpc ape ra ac3 dts wma"},
    {"bkpi", "bkpi"},
    {"doc", "doc docx wri rtf"},
    {"exe", "exe"},
    {"fla", "fla"},
    {"htm", "htm html"},
    {"idn", "idn"},
    {"image", "bmp ico tif tiff ufo raw arw srf sr2 dcr k25 kdc cr2 crw nef mrw ptx pef raf 3fr "
              "erf mef mos orf rw2 dng x3f jpg jpe jpeg png gif"},
    {"iso", "iso bin img mds nrg daa"},
    {"code",
     "js css actproj ad akp applescript as asax asc ascx asm asmx asp aspx asr c cc php jsx "
     "xml xhtml mhtml cpp cs cxx"},
    {"pdf", "pdf"},
    {"ppt", "ppt pptx pps ppsx"},
    {"psd", "psd"},
    {"swf", "swf flv f4v"},
    {"ttf", "ttf ttc otf"},
    {"txt", "txt"},
    {"video", "avi 3gp 3g2 asf dat divx dvr-ms m2t m2ts m4v mkv mp4 mts mov qt tp trp ts vob wmv "
              "xvid ac3 amr rm rmvb ifo mpeg mpg mpe m1v m2v mpeg1 mpeg2 mpeg4 ogv webm"},
    {"xls", "xls xla xlb xlc xld xlk xll xlm xlt xlv xlw xlsx xlsm xlsb xltm xlam"},
    {"zip", "zip tar 7z bz2 gz zip tgz tbz rar"},
};

} // namespace

FileTypeMap &FileTypeMap::getInstance() {
    static FileTypeMap instance;
    return instance;
}

FileTypeMap::FileTypeMap() {
    // In each row, the first string is the type and the second holds its extensions, separated by
    // spaces.
    for (const auto &row : kTable) {
        mappingFile(QString::fromLatin1(row[0]), QString::fromLatin1(row[1]));
    }
}

void FileTypeMap::mappingFile(const QString &type, const QString &extensions) {
    for (const QString &extension : extensions.split(QLatin1Char(' '))) {
        // Plain assignment: a repeated extension, such as "zip" twice in one row, just rewrites
        // its entry, and the last row to name it wins.
        m_file_type_map[extension] = type;
    }
}

QString FileTypeMap::getFiletypeMapping(const QString &extension, bool removed) {
    const auto it = m_file_type_map.find(extension);
    // Example: ("JPG", false) gives "image.png", ("ac3", true) gives "video_removed.png", and an
    // unmapped "foo" gives "xxx.png".
    const QString type = it == m_file_type_map.end() ? QStringLiteral("xxx") : it->second;
    return type + (removed ? QStringLiteral("_removed.png") : QStringLiteral(".png"));
}
