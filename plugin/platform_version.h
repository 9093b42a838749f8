#ifndef PLUGIN_PLATFORM_VERSION_H_
#define PLUGIN_PLATFORM_VERSION_H_

#include <string>

namespace korvel {

// "Windows " followed by "10+", "8" or "7", the newest generation that the
// system reports to this process, or by nothing for anything older. Asked
// anew on every call.
std::string PlatformVersionText();

}  // namespace korvel

#endif  // PLUGIN_PLATFORM_VERSION_H_
