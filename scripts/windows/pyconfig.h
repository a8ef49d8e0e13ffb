// The build settings of CPython's own Windows x64 builds, for the Linux-side cross-compile check of
// scripts/project.py and the Windows build of scripts/check_windows.py: they put this file in place
// of the Linux interpreter's pyconfig.h, so that Python's headers take their Windows branches. It
// names only the settings that Python's public headers (3.11 to 3.13) read; everything left
// undefined is what Windows lacks (unistd.h, pthreads, clock_gettime), so code that needs those
// fails here as it would with MSVC. Unlike the real file it asks for no import library (the
// pythonXY.lib pragma): the Windows build links against pythonXY.dll itself.
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

// The interpreter lives in pythonXY.dll: its functions and data are imported from there.
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

// LLP64: long stays 32 bits wide while pointers, size_t and Py_ssize_t are 64.
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define LONG_BIT 32
#define HAVE_SSIZE_T 1

#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STDDEF_H 1
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1

#endif
