#pragma once

// Symbols of the shared library that its users may reach; everything else stays hidden.
#if defined(_WIN32)
#if defined(VTSTREAM_BUILDING)
#define VTSTREAM_API __declspec(dllexport)
#else
#define VTSTREAM_API __declspec(dllimport)
#endif
#else
#define VTSTREAM_API __attribute__((visibility("default")))
#endif
