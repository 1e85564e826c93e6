// Writes the layout templates the daemon ships: one replay file per disk size
// class into <folder>/replay_file/, and the archive <folder>/replay_file.tar.bz2
// that carries them (members "replay_file/<name>").
//   vane-make-replay-files <folder>
#include "macsim/sim_disk_layout.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes in one GiB, 1024 cubed; each class bound below is a whole number of these.
const unsigned long long kGiB = 1073741824ull;

// The disk size classes, with the container size bound their files are named by.
const std::pair<unsigned long long, const char *> kClasses[] = {
    {153 * kGiB, "128"},   {307 * kGiB, "256"},   {614 * kGiB, "512"},   {1228 * kGiB, "1024"},
    {2457 * kGiB, "2048"}, {4915 * kGiB, "4096"}, {9830 * kGiB, "8192"}, {39321 * kGiB, "32768"},
};

// Writes one regular-file member, its header and then its bytes. The header size must equal
// bytes.size(), and the fixed permissions and zero time keep the member the same from run to run.
bool addMember(archive *out, const std::string &name, const std::string &bytes) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, 0, 0);
    // The data is written only when the header was accepted, and a short write counts as a
    // failure.
    const bool ok = archive_write_header(out, entry) == ARCHIVE_OK &&
                    archive_write_data(out, bytes.data(), bytes.size()) ==
                        static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(entry);
    return ok;
}

// A folder member has no size and no data, so only its header is written.
bool addFolder(archive *out, const std::string &name) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_mtime(entry, 0, 0);
    const bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vane-make-replay-files <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::error_code failure;
    // The error_code form reports failure instead of throwing; a folder that already exists is no
    // failure.
    std::filesystem::create_directories(folder + "/replay_file", failure);
    if (failure) {
        std::fprintf(stderr, "cannot create %s/replay_file: %s\n", folder.c_str(),
                     failure.message().c_str());
        return 1;
    }
    archive *out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    // libarchive takes its format and filter before the archive is opened; bzip2 matches the
    // .tar.bz2 name.
    archive_write_add_filter_bzip2(out);
    const std::string archivePath = folder + "/replay_file.tar.bz2";
    bool ok = archive_write_open_filename(out, archivePath.c_str()) == ARCHIVE_OK &&
              addFolder(out, "replay_file/");
    for (const auto &sizeClass : kClasses) {
        // For the first class, 153 GiB and "128", this gives the file
        // <folder>/replay_file/128_replay_file and the member replay_file/128_replay_file.
        const std::string name = std::string(sizeClass.second) + "_replay_file";
        const std::string path = folder + "/replay_file/" + name;
        std::string error;
        if (!macsim::layout::writeReplayFile(sizeClass.first, path, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            ok = false;
            break;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Once ok is false, whether from the open, the folder entry or an earlier member, no
        // further member is added. The remaining replay files are still written to the folder.
        ok = ok && addMember(out, "replay_file/" + name, bytes.str());
    }
    // Close is evaluated before ok, so it runs even after a failure and finishes the bzip2 stream;
    // a failed close fails the run.
    ok = archive_write_close(out) == ARCHIVE_OK && ok;
    archive_write_free(out);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", archivePath.c_str());
        return 1;
    }
    return 0;
}
