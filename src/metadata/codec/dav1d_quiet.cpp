// libheif opens its AV1 decoder with dav1d's default logger, which prints a line on stderr
// for every damaged stream and cannot be switched off through libheif. So every dav1d
// decoder of the process is opened here instead, with the logger removed, and then handed
// on. The override is process-wide because the symbol is: the dynamic linker binds every
// caller of dav1d_open (libheif, and any other library in the process) to this definition
// before dav1d's own, and a decoder has no other hook for its settings. Nothing here names
// the function, so the build links this file as an object, never from an archive.
#include <dav1d/dav1d.h>
#include <dlfcn.h>

#include <cerrno>

extern "C" int dav1d_open(Dav1dContext** c_out, Dav1dSettings const* s)
{
    using Open = int (*)(Dav1dContext**, Dav1dSettings const*);
    static auto const real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dav1d_open"));
    if (!real || !s) {
        return DAV1D_ERR(ENOSYS);
    }
    Dav1dSettings quiet = *s;
    quiet.logger.callback = nullptr;
    return real(c_out, &quiet);
}
