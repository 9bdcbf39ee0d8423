// The Windows error codes that mingw-w64's headers leave out, for the files
// that raise or translate them (error_win.cpp, fs_win.cpp). Include after
// <windows.h>.
#pragma once

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif
