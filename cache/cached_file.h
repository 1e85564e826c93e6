#pragma once

#include <cstdio>
#include <string>

// One file of the local backup cache, open through a standard I/O stream.
// Results are 0 or the failing call's errno. Destruction closes the file.
class CachedFile {
public:
    CachedFile() = default;
    virtual ~CachedFile();
    CachedFile(const CachedFile &) = delete;
    CachedFile &operator=(const CachedFile &) = delete;

    // A new file in folder (which ends with the separator) named
    // "<seconds>_<id>_cached_<kind>_<name>", kind after the file's class;
    // a file or link already under that name is an error (EEXIST). Made
    // readable by the owner alone.
    int initialize(const std::string &folder, int id, const std::string &name,
                   const std::string &mode);
    // The given file, created when the mode creates; an existing one is
    // made readable by the owner alone. A link in its place is an error.
    int initialize(const std::string &path, const std::string &mode);
    void deinitialize();
    // Hands what the stream buffers to the system, so that another reader of
    // the path sees it: 0 or the errno.
    int flush();
    const std::string &getPath() const { return m_path; }

protected:
    // The kind written into new names; a plain file has none.
    virtual const char *kind() const { return ""; }
    // Called once the file is open.
    virtual void opened() {}

    FILE *m_file = nullptr;
    std::string m_path;

private:
    // `fresh`: the path must not exist yet.
    int openPath(const std::string &path, const std::string &mode, bool fresh);
};
