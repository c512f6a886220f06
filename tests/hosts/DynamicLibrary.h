// dlopen, dlsym, dlclose and dlerror, on Windows through LoadLibraryW and
// GetProcAddress, so the hosts load the plug-in libraries the same way on both.
#pragma once

#ifdef _WIN32
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <string>

 #define RTLD_NOW 0
 #define RTLD_LOCAL 0

inline void* dlopen (const char* utf8Path, int)
{
    const int units = ::MultiByteToWideChar (CP_UTF8, 0, utf8Path, -1, nullptr, 0);
    if (units <= 0)
        return nullptr;
    std::wstring wide (static_cast<std::size_t> (units), L'\0');
    ::MultiByteToWideChar (CP_UTF8, 0, utf8Path, -1, wide.data(), units);
    return reinterpret_cast<void*> (::LoadLibraryW (wide.c_str()));
}

inline void* dlsym (void* library, const char* name)
{
    return reinterpret_cast<void*> (::GetProcAddress (static_cast<HMODULE> (library), name));
}

inline int dlclose (void* library)
{
    return ::FreeLibrary (static_cast<HMODULE> (library)) ? 0 : -1;
}

inline const char* dlerror()
{
    thread_local std::string text;
    text = "Windows error " + std::to_string (::GetLastError());
    return text.c_str();
}
#else
 #include <dlfcn.h>
#endif
