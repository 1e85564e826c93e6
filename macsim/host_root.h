#pragma once

#include <string>
#include <string_view>

namespace macsim {

// The folder that stands for "/" of the Mac. Every fixed absolute path of the
// product goes through hostPath(), so a test or a demo can run the daemon in a
// sandbox folder: HALCYRA_ROOT names that folder; unset or empty means "/".
std::string hostRoot();

// Maps an absolute path of the Mac ("/Library/Norvane/Halcyra/data") to the
// path under the root folder. Relative paths and paths already under the root
// are returned unchanged, so applying it twice is harmless.
std::string hostPath(std::string_view absolutePath);

} // namespace macsim
