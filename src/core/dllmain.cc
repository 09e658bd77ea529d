// Windows entry routine: accepts every notification and does nothing else.
// Loading the library prepares nothing; the weight table is constant data.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
