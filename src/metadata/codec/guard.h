// Calls into C codec libraries that report errors by longjmp (libjpeg, libpng).
#pragma once

#include <csetjmp>

namespace korvello::metadata::codec {

// Runs `step` with `jump` armed; false when the library jumped back with an error.
// A longjmp skips destructors, so `step` must hold no object that has one: it may only call
// the library and touch storage owned outside it. Objects with destructors live in the
// caller, which turns `false` into an exception once the library has let go.
template <class Step> [[gnu::noinline]] bool guarded(std::jmp_buf& jump, Step const& step)
{
    if (setjmp(jump) != 0) {
        return false;
    }
    step();
    return true;
}

}  // namespace korvello::metadata::codec
