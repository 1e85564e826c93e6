#pragma once

#include <string>

// The daemon's fixed folders on the Mac (under HALCYRA_ROOT when it is set).
class Paths {
public:
    static Paths *getInstance();

    // "/tmp/"
    std::string getTmpPath() const;
    // The daemon's working space: databases, service-status file, CA bundle, logs.
    std::string getWorkingSpacePath() const;
    // The installed application's resources: the settings file and other resources.
    std::string getAppFolderPath() const;
    // The resources of the daemon's own bundle inside the application.
    std::string getDaemonFolderPath() const;

    Paths(const Paths &) = delete;
    Paths &operator=(const Paths &) = delete;

private:
    Paths() = default;

    std::string m_workingSpace;
    std::string m_appFolder;
};
