// Basic types of the old control program and window system, as this
// layer declares them.  Widths are what the installer relies on: handles
// and message parameters are 32 bits wide, FDATE and FTIME 16 bits each.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using UCHAR = std::uint8_t;
using BOOL = std::uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Last-write date and time in the packed form of the old file system:
// FDATE day 0-4, month 5-8, years since 1980 9-15; FTIME seconds/2 0-4,
// minutes 5-10, hours 11-15.
struct FDATE {
    USHORT value;
};
struct FTIME {
    USHORT value;
};

// File attribute bits.
constexpr ULONG FILE_NORMAL = 0x00;
constexpr ULONG FILE_READONLY = 0x01;
constexpr ULONG FILE_HIDDEN = 0x02;
constexpr ULONG FILE_SYSTEM = 0x04;
constexpr ULONG FILE_DIRECTORY = 0x10;
constexpr ULONG FILE_ARCHIVED = 0x20;

// Error codes of the control program that callers can see.
constexpr ULONG NO_ERROR = 0;
constexpr ULONG ERROR_FILE_NOT_FOUND = 2;
constexpr ULONG ERROR_PATH_NOT_FOUND = 3;
constexpr ULONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr ULONG ERROR_ACCESS_DENIED = 5;
constexpr ULONG ERROR_INVALID_HANDLE = 6;
constexpr ULONG ERROR_INVALID_DRIVE = 15;
constexpr ULONG ERROR_WRITE_PROTECT = 19;
constexpr ULONG ERROR_GEN_FAILURE = 31;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_DISK_FULL = 112;
constexpr ULONG ERROR_FILENAME_EXCED_RANGE = 206;
