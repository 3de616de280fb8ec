// The application's fixed configuration.
#pragma once

namespace talvora::config {

inline constexpr const char* kProductName = "Talvora";
// The project version in CMakeLists.txt, the one place it is written.
inline constexpr const char* kVersion = TALVORA_VERSION;
inline constexpr const char* kIdentifier = "com.talvora.app";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Talvora — DJ B2B Remoto";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 700;
inline constexpr const char* kStartPage = "index.html";

}  // namespace talvora::config
