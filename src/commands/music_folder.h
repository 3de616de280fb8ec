// The user's music folder, where recordings go (in its "Talvora" folder): the XDG music folder on
// Linux, the Music known folder on Windows.
#pragma once

#include <filesystem>

#include "result.h"

namespace talvora {

Result<std::filesystem::path> music_folder();

}  // namespace talvora
