#pragma once

#include <string>
#include <vector>

// The backup's hidden user on Apple silicon and the checks of the user
// logged in to the desktop that decide whether it can be made.
namespace hidden_user {

// What a program run from an argument vector ended with: its exit status
// (-1 when it could not be run) and its standard output and error together.
struct RunResult {
    int status = -1;
    std::string output;
};

// Runs argv[0] (an absolute path, moved under the sandbox root) with the
// arguments as given: no shell sees them. `input` goes to its standard input,
// which is then closed.
RunResult runProgram(const std::vector<std::string> &argv, const std::string &input = "");

// User names the checks pass on: a short name of the Mac's users (letters,
// digits, "_", "-", ".", not starting with "-"), at most 255 bytes.
bool isValidUserName(const std::string &name);

// The 16-byte key of the hidden user's password file and of the password
// handed to the bundle tool: a random secret made on first use in a file that
// only root reads. False when it cannot be read or made.
bool getEncKey(std::string &key);
// The hidden user's password from the password file "en".
bool loadUserPW(std::string &password);
// The hidden user can log on with the password.
bool logonDefaultUser(const std::string &password);

bool checkSecureToken();
bool checkFileVault(const std::string &user);
// 0 admin member, -3 not a member, -2 no such user, -1 any other failure.
int checkAdminUser(const std::string &user);

// The bundle tool's path in the installed application.
const char *bundleToolPath();

} // namespace hidden_user
