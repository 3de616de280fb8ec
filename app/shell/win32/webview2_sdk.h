// The WebView2 SDK's header (from the NuGet package) with the warnings of its generated code kept
// out of our build.
#pragma once

#include <windows.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include <WebView2.h>
#pragma GCC diagnostic pop
