#pragma once

#include "threads/async_handler.h"

#include <string>

// Replaces the agent with the version the server offers: downloads the
// installer image into a folder only root can reach, takes the package out of
// the image, has the Mac's package tool check that our developer identity
// signed it and starts the package installer on it detached from the daemon.
// A failed attempt is recorded and the server is told that the update ended.
class UpdateAgentHandler : public AsyncHandler {
public:
    // "start" or "finish" by the content's "subaction"; anything else is 0.
    int handle(const AsyncEvent &event) override;

    // 0 when the agent is up to date or the installer was started; -1 after
    // the failure path.
    int startUpdateAgent();
    // 0 when the server was told, -1 on a transport failure.
    int finishUpdateAgent();
    // Attaches the image, copies the package beside it and, when the copy is
    // signed by the identity of the settings file (key
    // "InstallerSigningIdentity", its value in double quotes; default our
    // Developer ID Installer), starts the installer on it: 0 when the install
    // process was started.
    int createInstallProcess(const std::string &installerPath);

    // The folder (mode 0700, owned by the daemon) that downloads land in.
    static std::string updateFolder();
    // Forgets the last recorded failure, so the next one is recorded again.
    static void resetRecordedFailure();

private:
    int fail(const std::string &reason);
};
